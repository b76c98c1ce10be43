// src/bbr/debug_trace.cpp
#include "bbr/debug_trace.h"

#include <array>
#include <cstdlib>
#include <ctime>

#include "bbr/bbr_sender.h"

namespace bbr {

// Turns the trace switch on only for an exact match, so "TrUe" or an unset variable leaves it off,
// and writes trace lines stamped with local time.
bool parseDebugSwitch(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  return false;
}

bool debugFromEnvironment() {
  const char* v = std::getenv("HYSTERIA_BBR_DEBUG");
  return v != nullptr && parseDebugSwitch(v);
}

void writeTraceLine(std::FILE* out, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // A string_view need not end in a null byte, so its length goes along as the precision.
  std::fprintf(out, "[BBRSender] [%02d:%02d:%02d] %.*s\n", local.tm_hour, local.tm_min,
               local.tm_sec, static_cast<int>(message.size()), message.data());
  std::fflush(out);
}

}  // namespace bbr
