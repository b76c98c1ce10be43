// src/bbr/bandwidth.h
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "bbr/clock.h"

namespace bbr {

// Bits per second.
using Bandwidth = std::uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr TimeNs kInfiniteDuration = std::numeric_limits<TimeNs>::max();

// bytes × 10^9 / delta × 8: whole bytes per second first, as the rate was always
// computed. delta must be positive; a result past the range saturates.
Bandwidth bandwidthFromDelta(std::int64_t bytes, TimeNs delta);

// Bytes sent at bandwidth during period: period × bandwidth / (8 × 10^9), saturating.
std::int64_t bytesPerPeriod(Bandwidth bandwidth, TimeNs period);

// gain × bandwidth, truncated.
Bandwidth scaleBandwidth(double gain, Bandwidth bandwidth);

// "%.2f %s" with bps, Kbps, Mbps or Gbps, dividing by 1000 while the value exceeds 1000.
std::string formatSpeed(Bandwidth bitsPerSecond);

namespace detail {

// a × b / d without intermediate overflow; saturates at the largest uint64.
std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t d);

}  // namespace detail

}  // namespace bbr
