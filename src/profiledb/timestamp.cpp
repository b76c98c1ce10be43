// src/profiledb/timestamp.cpp
#include "profiledb/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace profiledb {
namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts the year from March, so a leap day falls at its end; January and February belong to the
  // year before.
  y -= m <= 2;
  // Subtracting 399 turns truncation into rounding down: y = -1 gives era -1 and a year of era of
  // 399, not a negative one.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1970-01-01, y is 1969, doy 306, era 4 and doe 135080,
  // so the result is 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day;
};

// The inverse of daysFromCivil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10 (months from
// March), which the last lines turn back into 1970-01-01.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Needs m in 1..12, as it indexes the table; parseTimestamp tests the month earlier in the same
// condition. February 1900 has 28 days, February 2000 has 29.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  // One clock reading supplies both fields, so seconds and nanos belong to the same instant.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Timestamp t;
  t.unixSeconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
#ifdef _WIN32
  // No tm_gmtoff there: the local wall time read back as UTC is ahead by the offset.
  t.offsetSeconds = localtime_s(&local, &secs) == 0
                        ? static_cast<std::int32_t>(_mkgmtime(&local) - secs)
                        : 0;
#else
  t.offsetSeconds = localtime_r(&secs, &local) != nullptr
                        ? static_cast<std::int32_t>(local.tm_gmtoff)
                        : 0;
#endif
  return t;
}

std::string formatTimestamp(const Timestamp& t) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Division truncates toward zero, so a moment before 1970 needs rounding down: local = -1
  // becomes day -1 and second 86399, that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (t.nanos != 0) {
    // Padded to nine digits before the zeros go: 5000000 gives "005000000" and then ".005". The
    // loop ends because nanos is not zero here.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) return out + 'Z';
  // The sign is printed apart from the magnitude, so -19800 gives "-05:30".
  const int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600,
                           off / 60 % 60);
}

common::Result<Timestamp> parseTimestamp(std::string_view text) {
  auto bad = [&] { return common::Errorf("parsing time {} as RFC 3339: invalid form", text); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before any direct index: 20 characters is the shortest form,
  // "2024-01-02T03:04:05Z", and makes text[19] valid below.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return bad();
  }
  // A second of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return common::Errorf("parsing time {}: value out of range", text);
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The weight of the next digit: ".25" adds 200000000 and 50000000. After nine digits it is 0,
    // so further digits are read but dropped, not rounded.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return common::Errorf("parsing time {}: time zone offset out of range", text);
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) return bad();
  Timestamp t;
  // The fields are wall time, so the offset is taken off to reach UTC: 1970-01-01T05:30:00+05:30
  // gives 19800 - 19800 = 0.
  t.unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                  offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace profiledb
