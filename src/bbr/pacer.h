// src/bbr/pacer.h
#pragma once

#include <cstdint>
#include <functional>

#include "bbr/clock.h"

namespace bbr {

// A token bucket: the budget refills at the pacing bandwidth up to a burst of 4 ms worth
// (at least ten datagrams); a packet may leave once a whole datagram's worth is there.
class Pacer {
 public:
  static constexpr std::int64_t kInitialMaxDatagramSize = 1280;
  static constexpr std::int64_t kMaxBurstPackets = 10;
  static constexpr TimeNs kMaxBurstTime = 4 * kMillisecond;
  static constexpr TimeNs kMinPacingDelay = kMillisecond;

  // getBandwidth gives the pacing bandwidth in bytes per second; it must not be zero.
  explicit Pacer(std::function<std::uint64_t()> getBandwidth);

  void SentPacket(TimeNs sendTime, std::int64_t bytes);
  std::int64_t Budget(TimeNs now) const;
  std::int64_t MaxBurstSize() const;
  // When the next datagram may leave: 0 for now, else an absolute time.
  TimeNs TimeUntilSend() const;
  void SetMaxDatagramSize(std::int64_t size) { maxDatagramSize_ = size; }
  std::int64_t MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  std::int64_t budgetAtLastSent_ = kMaxBurstPackets * kInitialMaxDatagramSize;
  std::int64_t maxDatagramSize_ = kInitialMaxDatagramSize;
  TimeNs lastSentTime_ = 0;
  std::function<std::uint64_t()> getBandwidth_;
};

}  // namespace bbr
