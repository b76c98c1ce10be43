// src/bbr/clock.h
#pragma once

#include <cstdint>

namespace bbr {

// Monotonic nanoseconds. Zero means "never" throughout the sender, so real times are
// always positive.
using TimeNs = std::int64_t;

inline constexpr TimeNs kMillisecond = 1'000'000;
inline constexpr TimeNs kSecond = 1'000'000'000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeNs Now() const = 0;
};

// The steady clock, measured from a reference taken when the process starts.
Clock& DefaultClock();

}  // namespace bbr
