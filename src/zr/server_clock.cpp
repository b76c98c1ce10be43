// src/zr/server_clock.cpp
#include "zr/server_clock.h"

#include <array>
#include <atomic>
#include <mutex>

#include "common/http_client.h"
#include "zr/settings.h"

namespace zr {
namespace {

using namespace std::chrono;

// Estimates a remote clock by storing the difference between an HTTP Date header and local time,
// then adding it to later local readings. A sync sends a HEAD request to a source, parses the date
// and publishes the offset, the time of the sync and a flag through atomics, so readers take no
// lock. serverClockEnsureSynced repeats this once the last sync is 30 minutes old, trying the
// sources in order under a mutex. Before the first success the offset is zero and the result is
// plain local time.
std::atomic<std::int64_t> g_offsetNanos{0};
std::atomic<std::int64_t> g_syncedAtNanos{0};
std::atomic<bool> g_synced{false};
std::mutex g_syncMu;

// Separate from g_syncMu, which is held during network requests, so reading or replacing the list
// does not wait for a sync.
std::mutex g_sourcesMu;
std::vector<std::string> g_sources{std::string(kDefaultClockSourceURL)};

constexpr auto kFreshFor = minutes(30);
constexpr auto kSyncTimeout = milliseconds(2500);

std::int64_t localNowNanos() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// A small cursor over the date text; every step fails softly.
struct Cursor {
  // Once ok is false, later steps consume nothing and return dummy values. Parsers can run
  // straight through and test done() once before using the results.
  std::string_view s;
  bool ok = true;

  void lit(std::string_view want) {
    if (!ok || !s.starts_with(want)) { ok = false; return; }
    s.remove_prefix(want.size());
  }
  int digits(std::size_t n) {
    if (!ok || s.size() < n) { ok = false; return 0; }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') { ok = false; return 0; }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // "_2": a day of month padded with a space or given with two digits.
  int spaceDay() {
    if (ok && !s.empty() && s[0] == ' ') {
      s.remove_prefix(1);
      return digits(1);
    }
    return digits(2);
  }
  // Returns the index, so January is 0. The count matters for weekday tables: their last five
  // slots are empty strings, which would match any text.
  int oneOf(const std::array<std::string_view, 12>& names, std::size_t count) {
    for (std::size_t i = 0; ok && i < count; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // A time-zone abbreviation: GMT, UTC or three to five capital letters, all read as UTC.
  void zone() {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (!ok || n < 3 || n > 5) { ok = false; return; }
    s.remove_prefix(n);
  }
  bool done() const { return ok && s.empty(); }
};

const std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<std::string_view, 12> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const std::array<std::string_view, 12> kLongDays{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};

// Days since 1970-01-01 in the Gregorian calendar. Years start in March here, which puts the leap
// day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
// 135080 - 719468 = 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes a month counted from 0 and a day from 1. It rejects impossible dates such as 29 February
// 1900, and second 60.
std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int mi, int sec) {
  if (month < 0 || day < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  static constexpr int kLen[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kLen[month] || (month == 1 && day == 29 && !leap)) return std::nullopt;
  return daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + mi * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseIMF(std::string_view text) {
  Cursor c{text};
  // The weekday has to be spelled correctly but is not compared with the date.
  c.oneOf(kDays, 7);
  c.lit(", ");
  const int day = c.digits(2);
  c.lit(" ");
  const int month = c.oneOf(kMonths, 12);
  c.lit(" ");
  const int year = c.digits(4);
  c.lit(" ");
  const int h = c.digits(2);
  c.lit(":");
  const int mi = c.digits(2);
  c.lit(":");
  const int sec = c.digits(2);
  c.lit(" GMT");
  if (!c.done()) return std::nullopt;
  return toUnix(year, month, day, h, mi, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parseRFC850(std::string_view text) {
  Cursor c{text};
  c.oneOf(kLongDays, 7);
  c.lit(", ");
  const int day = c.digits(2);
  c.lit("-");
  const int month = c.oneOf(kMonths, 12);
  c.lit("-");
  const int yy = c.digits(2);
  c.lit(" ");
  const int h = c.digits(2);
  c.lit(":");
  const int mi = c.digits(2);
  c.lit(":");
  const int sec = c.digits(2);
  c.lit(" ");
  c.zone();
  if (!c.done()) return std::nullopt;
  // Two-digit years pivot at 69: 94 becomes 1994, 68 becomes 2068.
  return toUnix(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, mi, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Cursor c{text};
  c.oneOf(kDays, 7);
  c.lit(" ");
  const int month = c.oneOf(kMonths, 12);
  c.lit(" ");
  const int day = c.spaceDay();
  c.lit(" ");
  const int h = c.digits(2);
  c.lit(":");
  const int mi = c.digits(2);
  c.lit(":");
  const int sec = c.digits(2);
  c.lit(" ");
  const int year = c.digits(4);
  if (!c.done()) return std::nullopt;
  return toUnix(year, month, day, h, mi, sec);
}

}  // namespace

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

system_clock::time_point serverClockNow() {
  return system_clock::now() + nanoseconds(g_offsetNanos.load());
}

std::int64_t serverClockNowUnix() {
  return duration_cast<seconds>(serverClockNow().time_since_epoch()).count();
}

bool serverClockFresh() {
  if (!g_synced.load()) return false;
  return localNowNanos() - g_syncedAtNanos.load() < duration_cast<nanoseconds>(kFreshFor).count();
}

// On failure the earlier offset and sync time stay in force.
bool serverClockSyncFrom(const std::string& url) {
  auto resp = common::httpHead(url, kSyncTimeout);
  if (!resp) return false;
  const auto date = parseHTTPDate(resp->header("Date"));
  if (!date) return false;
  const std::int64_t now = localNowNanos();
  // The header has whole seconds, so the offset is no finer than that. Date 1000 s against local
  // 998.4 s stores +1.6 s.
  g_offsetNanos.store(*date * 1'000'000'000 - now);
  g_syncedAtNanos.store(now);
  // Set last, so a reader that sees the flag for the first time also sees the offset and sync
  // time.
  g_synced.store(true);
  return true;
}

void serverClockEnsureSynced() {
  if (serverClockFresh()) return;
  std::lock_guard lock(g_syncMu);
  // Checked again because another thread may have synced while this one waited for the lock.
  if (serverClockFresh()) return;
  for (const auto& url : clockSources()) {
    if (serverClockSyncFrom(url)) return;
  }
}

// Takes effect at the next sync; an offset that is still fresh stays in use.
void setClockSources(std::vector<std::string> urls) {
  std::lock_guard lock(g_sourcesMu);
  g_sources = std::move(urls);
}

std::vector<std::string> clockSources() {
  std::lock_guard lock(g_sourcesMu);
  return g_sources;
}

namespace detail {

void serverClockReset() {
  std::lock_guard lock(g_syncMu);
  g_offsetNanos.store(0);
  g_syncedAtNanos.store(0);
  g_synced.store(false);
}

std::int64_t serverClockOffsetNanos() { return g_offsetNanos.load(); }

}  // namespace detail
}  // namespace zr
