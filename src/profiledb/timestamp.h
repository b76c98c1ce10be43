// src/profiledb/timestamp.h
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace profiledb {

// A moment together with the UTC offset it was recorded in, so that a stored time is
// written back exactly as it was read. The default value is the zero time, year 1.
struct Timestamp {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // 0..999999999
  std::int32_t offsetSeconds = 0;  // east of UTC

  // The current time in the local zone.
  static Timestamp now();
  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 in the recorded offset ("Z" for UTC) with up to nine fractional digits,
// trailing zeros dropped.
std::string formatTimestamp(const Timestamp& t);

// Reads the form formatTimestamp writes; any count of fractional digits is accepted.
common::Result<Timestamp> parseTimestamp(std::string_view text);

}  // namespace profiledb
