// src/platform/windows/console_stop.cpp
#include "platform/windows/console_stop.h"

#include <thread>

namespace platform::windows {

namespace {
std::atomic<ConsoleStop*> current{nullptr};
std::atomic<int> inHandler{0};  // counted before the lookup, so the object outlives every use
}  // namespace

ConsoleStop::ConsoleStop(std::stop_source& stop, std::chrono::milliseconds limit)
    : stop_(stop), limit_(limit), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ConsoleStop::~ConsoleStop() {
  finished();
  if (installed_) {
    ::SetConsoleCtrlHandler(handler, FALSE);
    current = nullptr;
  }
  // A handler already past the lookup may still be on its way out.
  while (inHandler.load() > 0) std::this_thread::yield();
  if (done_ != nullptr) ::CloseHandle(done_);
}

void ConsoleStop::install() {
  current = this;
  installed_ = ::SetConsoleCtrlHandler(handler, TRUE) != FALSE;
}

void ConsoleStop::finished() {
  if (done_ != nullptr) ::SetEvent(done_);
}

BOOL ConsoleStop::onEvent(DWORD type) {
  stop_.request_stop();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(done_, static_cast<DWORD>(limit_.count()));
  }
  return TRUE;
}

BOOL WINAPI ConsoleStop::handler(DWORD type) {
  ++inHandler;
  ConsoleStop* c = current.load();
  const BOOL handled = c != nullptr ? c->onEvent(type) : FALSE;
  --inHandler;
  return handled;
}

}  // namespace platform::windows
