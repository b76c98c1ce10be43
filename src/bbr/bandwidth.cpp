// src/bbr/bandwidth.cpp
#include "bbr/bandwidth.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace bbr {

namespace detail {

// Two 64-bit factors always fit in the 128-bit product, so only the quotient needs clamping. The
// divisor d must not be zero.
std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  __extension__ using Wide = unsigned __int128;
  const Wide q = static_cast<Wide>(a) * b / d;
  if (q > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(q);
}

}  // namespace detail

Bandwidth bandwidthFromDelta(std::int64_t bytes, TimeNs delta) {
  if (bytes <= 0 || delta <= 0) return 0;
  // Dividing first drops fractions of a byte: 1 byte over 3 seconds gives 0, not 2 bits per
  // second.
  const std::uint64_t perSecond =
      detail::mulDiv(static_cast<std::uint64_t>(bytes), kSecond, static_cast<std::uint64_t>(delta));
  // Tested before multiplying by 8, since the unsigned product would wrap to a small rate.
  if (perSecond > kInfiniteBandwidth / 8) return kInfiniteBandwidth;
  return perSecond * 8;
}

std::int64_t bytesPerPeriod(Bandwidth bandwidth, TimeNs period) {
  if (period <= 0) return 0;
  const std::uint64_t bytes =
      detail::mulDiv(bandwidth, static_cast<std::uint64_t>(period), 8ULL * kSecond);
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

Bandwidth scaleBandwidth(double gain, Bandwidth bandwidth) {
  const double v = gain * static_cast<double>(bandwidth);
  // Converting a double of -1 or below to an unsigned type is undefined, so negative results stop
  // here.
  if (v <= 0) return 0;
  // 2^64 as a double; anything at or past it saturates.
  if (v >= 18446744073709551616.0) return kInfiniteBandwidth;
  return static_cast<Bandwidth>(v);
}

std::string formatSpeed(Bandwidth bitsPerSecond) {
  static constexpr std::array<const char*, 4> kUnits = {"bps", "Kbps", "Mbps", "Gbps"};
  double v = static_cast<double>(bitsPerSecond);
  std::size_t unit = 0;
  // The comparison is strict: 1000 prints as "1000.00 bps", 1500 as "1.50 Kbps". Gbps is the last
  // unit, so larger values just grow.
  while (v > 1000 && unit + 1 < kUnits.size()) {
    v /= 1000;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  return buf;
}

}  // namespace bbr
