// src/app/ui_diagnostics.cpp
// Lines about the page's responsiveness: at most one per 20 s, with the reports skipped.
#include "app/ui_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/process_stats.h"
#include "common/text.h"

namespace app {
namespace {

constexpr auto kStallLineEvery = std::chrono::seconds(20);

struct StallState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::int64_t skipped = 0;
};

StallState& stallState() {
  static StallState s;
  return s;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string uiToken(std::string_view text) {
  text = common::trimSpace(text);
  if (text.empty()) return "-";
  std::string out;
  for (const char c : text) {
    if (!tokenChar(c)) continue;
    out += c;
    if (out.size() == 24) break;
  }
  return out.empty() ? "?" : out;
}

std::string formatUIStallLine(const UIStallReport& r, std::string_view seriesState, std::int64_t skipped,
                              std::string_view processStats) {
  std::string line = fmt::format("ui long tasks: n={} max={}ms total={}ms section={} ui_status={}",
                                 std::clamp<std::int64_t>(r.Count, 0, 1'000'000),
                                 std::clamp<std::int64_t>(r.MaxMs, 0, 10'000'000),
                                 std::clamp<std::int64_t>(r.TotalMs, 0, 100'000'000), uiToken(r.Section),
                                 uiToken(r.Status));
  if (!r.Visible) line += " hidden";
  line += " series=" + uiToken(seriesState);
  if (skipped > 0) line += fmt::format(" skipped_reports={}", skipped);
  line += " | ";
  line += processStats;
  return line;
}

std::optional<std::string> uiStallLine(const UIStallReport& report, std::string_view seriesState,
                                       std::chrono::steady_clock::time_point now) {
  if (report.Count <= 0) return std::nullopt;
  StallState& s = stallState();
  std::int64_t skipped = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.last && now - *s.last < kStallLineEvery) {
      ++s.skipped;
      return std::nullopt;
    }
    s.last = now;
    skipped = std::exchange(s.skipped, 0);
  }
  return formatUIStallLine(report, seriesState, skipped, common::processStatsSummary());
}

void resetUIStallState() {
  StallState& s = stallState();
  std::lock_guard lock(s.mu);
  s.last.reset();
  s.skipped = 0;
}

}  // namespace app
