// src/zr/receive_buffer.h
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace zr {

// The size of a datagram socket's receive buffer, following the bandwidth-delay product the
// session sees: the rate it reads at over the round trip its pings took. A buffer much larger
// than that only holds a standing queue when the reader is the bottleneck, and every byte
// queued there delays every packet behind it (a ping under a full pipe).
class ReceiveBufferSizer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFloor = 262144;    // a burst of a few hundred datagrams
  static constexpr std::size_t kCeiling = 4194304;  // what the socket starts with
  static constexpr auto kInterval = std::chrono::milliseconds(100);
  // Rounds trips shorter than this count as this: a scheduler's slice, not the path.
  static constexpr auto kMinDelay = std::chrono::milliseconds(1);

  explicit ReceiveBufferSizer(std::size_t initial = kCeiling) : current_(initial) {}

  void setRTT(std::chrono::nanoseconds rtt) { rtt_ = rtt; }
  // Counts bytes read at now; the new buffer size when it should change (by a quarter or
  // more), once per interval.
  std::optional<std::size_t> onReceived(std::size_t bytes, Clock::time_point now);
  std::size_t current() const { return current_; }

 private:
  std::size_t current_;
  std::chrono::nanoseconds rtt_{0};
  std::optional<Clock::time_point> windowStart_;
  std::size_t windowBytes_ = 0;
};

}  // namespace zr
