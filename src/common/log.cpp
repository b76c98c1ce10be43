// src/common/log.cpp
#include "common/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace common {
namespace {

std::mutex g_mu;
std::shared_ptr<const LogFunc> g_hook;
std::atomic<bool> g_enabled{false};

}  // namespace

void setLogf(LogFunc f) {
  auto hook = f ? std::make_shared<const LogFunc>(std::move(f)) : nullptr;
  std::lock_guard lock(g_mu);
  g_enabled.store(hook != nullptr);
  g_hook = std::move(hook);
}

bool logEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void logLine(std::string_view line) {
  std::shared_ptr<const LogFunc> hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  // Called outside the lock so that a hook may log or replace itself.
  if (hook) (*hook)(line);
}

}  // namespace common
