// tests/bbr/link_sim.cpp
#include "link_sim.h"

#include <algorithm>
#include <limits>

namespace bbrtest {

// Steps a simulated network path from event to event by jumping the clock, with no real waiting.
// runUntil lets trySend send all that the application data, window and pacer permit, and a check
// that blocks with a known retry time lowers `wake`. The clock then moves to the earliest of that
// time, the next queued ack and the loss timer, and deliver passes the outcome to the sender.
// Packet numbers index packets_, so sendOne must append one record for each number it takes.
LinkSim::LinkSim(LinkConfig config, FakeClock& clock, bbr::BbrSender& sender)
    : config_(config), clock_(clock), sender_(sender), rng_(config.lossSeed) {
  sender_.SetRTTStatsProvider(this);
  setAppRate(config.appRateBps);
}

void LinkSim::setAppRate(std::uint64_t bps) {
  appRate_ = bps;
  // The allowance restarts here, so neither credit nor debt from the old rate carries over.
  appSince_ = clock_.now;
  appSentSince_ = 0;
}

std::int64_t LinkSim::backlogBytes() const {
  if (bottleneckFreeAt_ <= clock_.now) return 0;
  // The time left becomes bytes: 2.048 ms at 10 Mbit/s is 2560 B, two default packets.
  return bbr::bytesPerPeriod(config_.rateBps, bottleneckFreeAt_ - clock_.now);
}

std::int64_t LinkSim::bdpBytes() const {
  return bbr::bytesPerPeriod(config_.rateBps, config_.baseRtt);
}

bool LinkSim::appHasData(TimeNs& wake) const {
  if (appRate_ == 0) return true;
  const std::int64_t allowed = bbr::bytesPerPeriod(appRate_, clock_.now - appSince_);
  if (allowed - appSentSince_ >= config_.packetSize) return true;
  const std::int64_t missing = config_.packetSize - (allowed - appSentSince_);
  // The division rounds down, so the extra nanosecond keeps the wake-up from coming just short of
  // a full packet. At 2 Mbit/s, 1280 missing bytes give 5,120,001 ns.
  const TimeNs until = static_cast<TimeNs>(missing * 8 * bbr::kSecond / static_cast<std::int64_t>(appRate_)) + 1;
  wake = std::min(wake, clock_.now + until);
  return false;
}

void LinkSim::sendOne() {
  const TimeNs now = clock_.now;
  const std::int64_t pn = nextPn_++;
  const std::int64_t size = config_.packetSize;
  bool lost = false;
  if (config_.lossRate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < config_.lossRate) {
    lost = true;
  }
  if (drop && drop(pn)) lost = true;
  if (!lost && backlogBytes() + size > config_.bufferBytes) lost = true;

  // The sender gets the in-flight from before this packet. A dropped packet is counted too, until
  // deliver reports it lost.
  sender_.OnPacketSent(now, inFlight_, pn, size, true);
  inFlight_ += size;
  appSentSince_ += size;
  packets_.push_back(Packet{now, size});

  if (lost) {
    ++dropped_;
    undetectedDrops_.insert(pn);
    return;
  }
  const TimeNs start = std::max(now, bottleneckFreeAt_);
  const TimeNs serialization =
      static_cast<TimeNs>(size * 8 * bbr::kSecond / static_cast<std::int64_t>(config_.rateBps));
  bottleneckFreeAt_ = start + serialization;
  // With the defaults and an idle link, serialization takes 1.024 ms, so the packet arrives after
  // 26.024 ms and its ack after 51.024 ms.
  acks_.push(Ack{bottleneckFreeAt_ + config_.baseRtt, pn, bottleneckFreeAt_ + config_.baseRtt / 2});
}

void LinkSim::trySend(TimeNs& wake) {
  for (;;) {
    if (!appHasData(wake)) return;
    if (!sender_.CanSend(inFlight_)) return;
    if (!sender_.HasPacingBudget(clock_.now)) {
      // A wake-up at the current time would leave the clock standing and the loop in runUntil
      // spinning.
      wake = std::min(wake, std::max(sender_.TimeUntilSend(inFlight_), clock_.now + 1));
      return;
    }
    sendOne();
  }
}

void LinkSim::deliver(std::vector<bbr::AckedPacket> acked, std::vector<bbr::LostPacket> lost) {
  Event e{clock_.now, inFlight_, std::move(acked), std::move(lost)};
  for (const auto& a : e.acked) inFlight_ -= a.BytesAcked;
  for (const auto& l : e.lost) inFlight_ -= l.BytesLost;
  if (beforeEvent) beforeEvent(e);
  sender_.OnCongestionEventEx(e.priorInFlight, e.time, e.acked, e.lost);
  if (onEvent) onEvent(e);
}

void LinkSim::runUntil(TimeNs until, const std::function<bool()>& stop) {
  while (clock_.now < until) {
    TimeNs wake = std::numeric_limits<TimeNs>::max();
    trySend(wake);
    TimeNs next = wake;
    if (!acks_.empty()) next = std::min(next, acks_.top().time);
    TimeNs lossTimer = std::numeric_limits<TimeNs>::max();
    if (acks_.empty() && !undetectedDrops_.empty()) {
      // The newest drop sets the timer, so once it fires all pending drops are old enough to
      // report together.
      lossTimer = packets_[static_cast<std::size_t>(*undetectedDrops_.rbegin())].sentAt +
                  2 * config_.baseRtt;
      next = std::min(next, lossTimer);
    }
    // Acks due after `until` stay queued for the next call.
    if (next == std::numeric_limits<TimeNs>::max() || next > until) {
      clock_.now = until;
      return;
    }
    clock_.now = std::max(clock_.now, next);

    std::vector<bbr::AckedPacket> acked;
    while (!acks_.empty() && acks_.top().time <= clock_.now) {
      const Ack a = acks_.top();
      acks_.pop();
      const auto& p = packets_[static_cast<std::size_t>(a.pn)];
      acked.push_back({a.pn, p.size, a.receivedAt});
      delivered_ += p.size;
      const TimeNs rtt = clock_.now - p.sentAt;
      if (minRtt_ == 0 || rtt < minRtt_) minRtt_ = rtt;
    }
    std::vector<bbr::LostPacket> lost;
    const std::int64_t largest = acked.empty() ? -1 : acked.back().PacketNumber;
    const bool timerFired = acked.empty() && clock_.now >= lossTimer;
    // If packet 3 was dropped, the ack of 4 reports it; a drop above the largest acked number
    // keeps waiting.
    while (!undetectedDrops_.empty() &&
           (*undetectedDrops_.begin() < largest || timerFired)) {
      const std::int64_t pn = *undetectedDrops_.begin();
      undetectedDrops_.erase(undetectedDrops_.begin());
      lost.push_back({pn, packets_[static_cast<std::size_t>(pn)].size});
    }
    if (!acked.empty() || !lost.empty()) {
      deliver(std::move(acked), std::move(lost));
      if (stop && stop()) return;
    }
  }
}

}  // namespace bbrtest
