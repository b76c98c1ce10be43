// src/bbr/bandwidth_sampler.h
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bbr/bandwidth.h"
#include "bbr/clock.h"
#include "bbr/max_ack_height_tracker.h"
#include "bbr/packet_events.h"
#include "bbr/packet_number_indexed_queue.h"
#include "bbr/ring_buffer.h"

namespace bbr {

// The sampler's totals when a packet was sent, handed back when it is acked or lost.
struct SendTimeState {
  bool isValid = false;
  // Sent during an application-limited phase: its sample may understate the link.
  bool isAppLimited = false;
  // Including the packet itself.
  std::int64_t totalBytesSent = 0;
  std::int64_t totalBytesAcked = 0;
  std::int64_t totalBytesLost = 0;
  // Including the packet itself.
  std::int64_t bytesInFlight = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  TimeNs rtt = 0;
  Bandwidth sendRate = kInfiniteBandwidth;
  SendTimeState stateAtSend;
};

struct CongestionEventSample {
  // The largest sample of the acked packets, 0 when none gave one.
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  // The smallest RTT of the acked packets; infinite when none gave one.
  TimeNs sampleRtt = kInfiniteDuration;
  // The most bytes acknowledged while one of the acked packets was in flight.
  std::int64_t sampleMaxInflight = 0;
  // The largest acked packet's send state, or the largest lost one's when nothing was
  // acked (or when that one is the later packet).
  SendTimeState lastPacketSendState;
  std::int64_t extraAcked = 0;
};

// Bandwidth samples from the slopes of the sent and acknowledged byte curves between each
// acked packet and the packet acknowledged last before it was sent; the send slope caps
// the ack slope against ack compression. Once told the sender is application-limited, it
// marks every packet sent until one sent after that moment is acknowledged.
class BandwidthSampler {
 public:
  explicit BandwidthSampler(std::uint64_t maxAckHeightTrackerWindowLength);

  void OnPacketSent(TimeNs sentTime, std::int64_t packetNumber, std::int64_t bytes,
                    std::int64_t bytesInFlight, bool isRetransmittable);

  CongestionEventSample OnCongestionEvent(TimeNs ackTime, std::span<const AckedPacket> acked,
                                          std::span<const LostPacket> lost,
                                          Bandwidth maxBandwidth,
                                          Bandwidth estBandwidthUpperBound,
                                          std::uint64_t roundTripCount);

  void OnAppLimited();
  // Forgets the send states of packets below leastUnacked.
  void RemoveObsoletePackets(std::int64_t leastUnacked);

  std::int64_t TotalBytesSent() const { return totalBytesSent_; }
  std::int64_t TotalBytesAcked() const { return totalBytesAcked_; }
  std::int64_t TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  std::int64_t EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  std::size_t TrackedPackets() const { return connectionStateMap_.NumberOfPresentEntries(); }

  std::int64_t MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  void ResetMaxAckHeightTracker(std::int64_t newHeight, std::uint64_t newTime) {
    maxAckHeightTracker_.Reset(newHeight, newTime);
  }
  void SetReduceExtraAckedOnBandwidthIncrease(bool value) {
    maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(value);
  }
  // Measures the ack rate from the older of the two latest ack points where aggregation
  // may have inflated the newer one; raises the aggregation threshold to 2.
  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }
  const MaxAckHeightTracker& maxAckHeightTracker() const { return maxAckHeightTracker_; }

 private:
  struct AckPoint {
    TimeNs ackTime = 0;
    TimeNs receiveTime = 0;
    std::int64_t totalBytesAcked = 0;
  };

  // The two latest ack points at distinct times.
  class RecentAckPoints {
   public:
    void Update(TimeNs ackTime, TimeNs receiveTime, std::int64_t totalBytesAcked);
    void Clear() { points_ = {}; }
    const AckPoint& MostRecentPoint() const { return points_[1]; }
    const AckPoint& LessRecentPoint() const;

   private:
    std::array<AckPoint, 2> points_{};
  };

  // A sent packet and the sampler's state when it left.
  struct ConnectionStateOnSentPacket {
    TimeNs sentTime = 0;
    std::int64_t size = 0;
    std::int64_t totalBytesSentAtLastAckedPacket = 0;
    TimeNs lastAckedPacketSentTime = 0;
    TimeNs lastAckedPacketAckTime = 0;
    TimeNs lastAckedPacketReceiveTime = 0;
    SendTimeState sendTimeState;
  };

  BandwidthSample onPacketAcknowledged(TimeNs ackTime, const AckedPacket& packet);
  SendTimeState onPacketLost(std::int64_t packetNumber, std::int64_t bytesLost);
  std::int64_t onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                             std::uint64_t roundTripCount);
  bool chooseA0Point(std::int64_t totalBytesAcked, AckPoint& a0);

  std::int64_t totalBytesSent_ = 0;
  std::int64_t totalBytesAcked_ = 0;
  std::int64_t totalBytesLost_ = 0;
  std::int64_t totalBytesSentAtLastAckedPacket_ = 0;
  TimeNs lastAckedPacketSentTime_ = 0;
  TimeNs lastAckedPacketAckTime_ = 0;
  TimeNs lastAckedPacketReceiveTime_ = 0;
  std::int64_t lastSentPacket_ = -1;
  std::int64_t lastAckedPacket_ = -1;
  // Until the first ack every sample is application-limited.
  bool isAppLimited_ = true;
  std::int64_t endOfAppLimitedPhase_ = -1;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_;
  RecentAckPoints recentAckPoints_;
  RingBuffer<AckPoint> a0Candidates_;
  MaxAckHeightTracker maxAckHeightTracker_;
  std::int64_t totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace bbr
