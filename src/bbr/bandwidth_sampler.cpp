// src/bbr/bandwidth_sampler.cpp
#include "bbr/bandwidth_sampler.h"

#include <algorithm>

namespace bbr {

void BandwidthSampler::RecentAckPoints::Update(TimeNs ackTime, TimeNs receiveTime,
                                               std::int64_t totalBytesAcked) {
  if (ackTime < points_[1].ackTime) {
    // Time went backwards: keep the smaller time for the latest point.
    points_[1].ackTime = ackTime;
  } else if (ackTime > points_[1].ackTime) {
    points_[0] = points_[1];
    points_[1].ackTime = ackTime;
  }
  points_[1].receiveTime = receiveTime;
  points_[1].totalBytesAcked = totalBytesAcked;
}

const BandwidthSampler::AckPoint& BandwidthSampler::RecentAckPoints::LessRecentPoint() const {
  return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1];
}

BandwidthSampler::BandwidthSampler(std::uint64_t maxAckHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxAckHeightTrackerWindowLength) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnPacketSent(TimeNs sentTime, std::int64_t packetNumber,
                                    std::int64_t bytes, std::int64_t bytesInFlight,
                                    bool isRetransmittable) {
  lastSentPacket_ = packetNumber;
  if (!isRetransmittable) return;

  totalBytesSent_ += bytes;

  // With nothing in flight the send time serves as the previous ack point: it
  // understates the rate a little but gives samples where there would be none, the
  // connection's start above all.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    // Receive times are on the peer's clock; the send time cannot stand in for one.
    lastAckedPacketReceiveTime_ = 0;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, 0, totalBytesAcked_);
      a0Candidates_.clear();
      a0Candidates_.pushBack(recentAckPoints_.MostRecentPoint());
    }
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    // No ack compression to guard against: the send rate counts as unlimited.
    lastAckedPacketSentTime_ = sentTime;
  }

  ConnectionStateOnSentPacket state;
  state.sentTime = sentTime;
  state.size = bytes;
  state.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  state.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  state.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  state.lastAckedPacketReceiveTime = lastAckedPacketReceiveTime_;
  state.sendTimeState = SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_,
                                      totalBytesLost_, bytesInFlight + bytes};
  // A packet number at or below one already sent is ignored (nothing to sample from).
  connectionStateMap_.Emplace(packetNumber, state);
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(TimeNs ackTime,
                                                          std::span<const AckedPacket> acked,
                                                          std::span<const LostPacket> lost,
                                                          Bandwidth maxBandwidth,
                                                          Bandwidth estBandwidthUpperBound,
                                                          std::uint64_t roundTripCount) {
  CongestionEventSample event;
  SendTimeState lastLostState;
  for (const LostPacket& p : lost) {
    const SendTimeState s = onPacketLost(p.PacketNumber, p.BytesLost);
    if (s.isValid) lastLostState = s;
  }
  if (acked.empty()) {
    event.lastPacketSendState = lastLostState;
    return event;
  }

  SendTimeState lastAckedState;
  for (const AckedPacket& p : acked) {
    const BandwidthSample sample = onPacketAcknowledged(ackTime, p);
    if (!sample.stateAtSend.isValid) continue;
    lastAckedState = sample.stateAtSend;
    if (sample.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
    const std::int64_t inflightSample = totalBytesAcked_ - lastAckedState.totalBytesAcked;
    event.sampleMaxInflight = std::max(event.sampleMaxInflight, inflightSample);
  }

  if (!lastLostState.isValid) {
    event.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    event.lastPacketSendState = lastLostState;
  } else {
    // A late loss timer can declare the later of two packets lost after the earlier one
    // was acked.
    event.lastPacketSendState = lost.back().PacketNumber > acked.back().PacketNumber
                                    ? lastLostState
                                    : lastAckedState;
  }

  const bool isNewMaxBandwidth = event.sampleMaxBandwidth > maxBandwidth;
  maxBandwidth = std::max(maxBandwidth, event.sampleMaxBandwidth);
  event.extraAcked = onAckEventEnd(std::min(estBandwidthUpperBound, maxBandwidth),
                                   isNewMaxBandwidth, roundTripCount);
  return event;
}

std::int64_t BandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                             std::uint64_t roundTripCount) {
  const std::int64_t newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  const std::int64_t extra = maxAckHeightTracker_.Update(
      bandwidthEstimate, isNewMaxBandwidth, roundTripCount, lastAckedPacketAckTime_, newlyAcked);
  // A new aggregation epoch: the last ack point of the previous one is a candidate A0.
  if (overestimateAvoidance_ && extra == 0) {
    a0Candidates_.pushBack(recentAckPoints_.LessRecentPoint());
  }
  return extra;
}

BandwidthSample BandwidthSampler::onPacketAcknowledged(TimeNs ackTime, const AckedPacket& packet) {
  lastAckedPacket_ = packet.PacketNumber;
  const ConnectionStateOnSentPacket* found = connectionStateMap_.GetEntry(packet.PacketNumber);
  if (found == nullptr) return {};
  const ConnectionStateOnSentPacket& sent = *found;

  totalBytesAcked_ += sent.size;
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  lastAckedPacketReceiveTime_ = packet.ReceivedTime;
  if (overestimateAvoidance_) {
    recentAckPoints_.Update(ackTime, packet.ReceivedTime, totalBytesAcked_);
  }

  // The app-limited phase ends with the ack of a packet sent after it began.
  if (isAppLimited_ && (endOfAppLimitedPhase_ < 0 || packet.PacketNumber > endOfAppLimitedPhase_)) {
    isAppLimited_ = false;
  }

  if (sent.lastAckedPacketSentTime == 0) return {};

  Bandwidth sendRate = kInfiniteBandwidth;
  if (sent.sentTime > sent.lastAckedPacketSentTime) {
    sendRate = bandwidthFromDelta(
        sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
        sent.sentTime - sent.lastAckedPacketSentTime);
  }

  AckPoint a0;
  if (!(overestimateAvoidance_ && chooseA0Point(sent.sendTimeState.totalBytesAcked, a0))) {
    a0.ackTime = sent.lastAckedPacketAckTime;
    a0.receiveTime = sent.lastAckedPacketReceiveTime;
    a0.totalBytesAcked = sent.sendTimeState.totalBytesAcked;
  }

  // The ack must come after the previous ack point, or the slope is meaningless.
  if (ackTime <= a0.ackTime) return {};
  const Bandwidth ackRate =
      bandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);

  BandwidthSample sample;
  sample.bandwidth = std::min(sendRate, ackRate);
  // The peer's receive times may only lower a sample, never raise it.
  if (a0.receiveTime != 0 && packet.ReceivedTime != 0 && a0.receiveTime < packet.ReceivedTime) {
    const Bandwidth receiveRate = bandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked,
                                                     packet.ReceivedTime - a0.receiveTime);
    sample.bandwidth = std::min(sample.bandwidth, receiveRate);
  }
  // Without delayed-ack correction: RTT samples may read high on slow links.
  sample.rtt = ackTime - sent.sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = sent.sendTimeState;
  sample.stateAtSend.isValid = true;
  return sample;
}

bool BandwidthSampler::chooseA0Point(std::int64_t totalBytesAcked, AckPoint& a0) {
  if (a0Candidates_.empty()) return false;
  if (a0Candidates_.size() == 1) {
    a0 = a0Candidates_.front();
    return true;
  }
  for (std::size_t i = 1; i < a0Candidates_.size(); ++i) {
    if (a0Candidates_[i].totalBytesAcked > totalBytesAcked) {
      a0 = a0Candidates_[i - 1];
      if (i > 1) a0Candidates_.popFrontN(i - 1);
      return true;
    }
  }
  // Every candidate is at or below totalBytesAcked: the latest one.
  a0 = a0Candidates_.back();
  a0Candidates_.popFrontN(a0Candidates_.size() - 1);
  return true;
}

SendTimeState BandwidthSampler::onPacketLost(std::int64_t packetNumber, std::int64_t bytesLost) {
  totalBytesLost_ += bytesLost;
  SendTimeState state;
  if (const ConnectionStateOnSentPacket* sent = connectionStateMap_.GetEntry(packetNumber)) {
    state = sent->sendTimeState;
    state.isValid = true;
  }
  return state;
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSentPacket_;
}

void BandwidthSampler::RemoveObsoletePackets(std::int64_t leastUnacked) {
  connectionStateMap_.RemoveUpTo(leastUnacked);
}

}  // namespace bbr
