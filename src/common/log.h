// src/common/log.h
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace common {

// The process-wide log hook: a tunnel run points it at its event callback. Unset = silent.
using LogFunc = std::function<void(std::string_view line)>;

void setLogf(LogFunc f);
bool logEnabled();
void logLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  if (!logEnabled()) return;
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace common
