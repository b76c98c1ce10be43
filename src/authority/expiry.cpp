// src/authority/expiry.cpp
#include <chrono>
#include <cstdint>
#include <optional>

#include "authority/authority.h"

namespace authority {
namespace {

// Decides whether a manifest's "expires_at" has passed. parseRFC3339 reads the fixed-width fields
// through digits, checks them, and turns the local time into UTC seconds plus nanoseconds;
// isExpiredManifest splits the current time the same way and compares the pairs. Text that the
// parser refuses gives no instant, and the manifest then counts as not expired, so a stricter or
// looser parser changes which manifests expire.
struct Instant {
  std::int64_t seconds;  // since the Unix epoch
  std::int64_t nanos;
};

// Digits s[pos, pos+n) as a number, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm); "t" and "z" as RFC 3339 allows.
std::optional<Instant> parseRFC3339(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // A non-negative second proves that s has at least 19 characters, which keeps the separator
  // reads below within bounds.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) return std::nullopt;
  // Second 60, a leap second, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // Each digit weighs a tenth of the one before: ".25" gives 200000000 + 50000000. After nine
    // digits scale is 0.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // Subtracted from the local time below: 12:00 at +02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(std::chrono::year(year) / month / day);
  const std::int64_t secs = days.time_since_epoch().count() * 86400LL + hour * 3600 +
                            minute * 60 + second - offset;
  return Instant{secs, nanos};
}

}  // namespace

bool isExpiredManifest(const Object& manifest, std::chrono::system_clock::time_point now) {
  const auto t = parseRFC3339(StringValue(manifest, "expires_at"));
  if (!t) return false;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      now.time_since_epoch());
  // floor keeps the nanosecond part non-negative before 1970: -0.5 s becomes -1 s and 500000000
  // ns.
  const std::int64_t nowSecs = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
  const std::int64_t nowNanos = sinceEpoch.count() - nowSecs * 1000000000LL;
  // Strictly later: at the exact instant the manifest is still valid.
  return nowSecs > t->seconds || (nowSecs == t->seconds && nowNanos > t->nanos);
}

bool isExpiredManifest(const Object& manifest) {
  return isExpiredManifest(manifest, std::chrono::system_clock::now());
}

}  // namespace authority
