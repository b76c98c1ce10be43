// src/platform/windows/console_stop.h
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "common/win32.h"

namespace platform::windows {

// The console's events as a stop request for a run. For a closed console, a logoff or a
// shutdown the system ends the process as soon as the handler returns, so the handler then
// waits until finished() says the run has cleaned up (routes and DNS put back), within limit.
// One at a time per process.
class ConsoleStop {
 public:
  explicit ConsoleStop(std::stop_source& stop, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

  // Registers with the console.
  void install();
  // The run has ended and cleaned up: a waiting handler returns.
  void finished();
  // What the console's handler does with one event; TRUE: handled.
  BOOL onEvent(DWORD type);

 private:
  static BOOL WINAPI handler(DWORD type);

  std::stop_source& stop_;
  std::chrono::milliseconds limit_;
  HANDLE done_;
  bool installed_ = false;
};

}  // namespace platform::windows
