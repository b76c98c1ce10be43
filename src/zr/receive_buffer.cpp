// src/zr/receive_buffer.cpp
#include "zr/receive_buffer.h"

#include <algorithm>

namespace zr {

std::optional<std::size_t> ReceiveBufferSizer::onReceived(std::size_t bytes, Clock::time_point now) {
  if (!windowStart_) {
    windowStart_ = now;
    windowBytes_ = bytes;
    return std::nullopt;
  }
  windowBytes_ += bytes;
  const auto elapsed = now - *windowStart_;
  if (elapsed < kInterval) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = double(windowBytes_) / seconds;
  const double delay = std::chrono::duration<double>(std::max<std::chrono::nanoseconds>(rtt_, kMinDelay)).count();
  const auto target = std::clamp<std::size_t>(std::size_t(rate * delay), kFloor, kCeiling);
  windowStart_ = now;
  windowBytes_ = 0;
  const std::size_t diff = target > current_ ? target - current_ : current_ - target;
  if (diff * 4 < current_) return std::nullopt;
  current_ = target;
  return target;
}

}  // namespace zr
