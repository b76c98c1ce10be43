// src/app/ui_diagnostics.h
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// What the page reports about its long tasks.
struct UIStallReport {
  std::int64_t Count = 0;
  std::int64_t MaxMs = 0;
  std::int64_t TotalMs = 0;
  std::string Section;
  std::string Status;
  bool Visible = false;
};

// Only ASCII letters, digits, "-" and "_" (at most 24); "-" for blank text, "?" when
// nothing is left.
std::string uiToken(std::string_view text);

// The stall line for a report, its process statistics given.
std::string formatUIStallLine(const UIStallReport& report, std::string_view seriesState, std::int64_t skipped,
                              std::string_view processStats);

// The line to write for a report at now, or nothing: at most one line per 20 s, the reports
// in between counted as skipped.
std::optional<std::string> uiStallLine(const UIStallReport& report, std::string_view seriesState,
                                       std::chrono::steady_clock::time_point now);

// Forgets the last written line (tests).
void resetUIStallState();

}  // namespace app
