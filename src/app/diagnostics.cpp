// src/app/diagnostics.cpp
#include "app/diagnostics.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "common/text.h"

namespace app {
namespace {

// Keeps the latest diagnostic messages of the process in one shared list, guarded by a mutex, that
// drops its oldest lines beyond this limit.
constexpr std::size_t kMaxLines = 240;

struct Ring {
  std::mutex mu;
  std::uint64_t seq = 0;
  std::deque<std::string> lines;
};

Ring& ring() {
  static Ring r;
  return r;
}

}  // namespace

void appendLocalDiagnosticLine(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  // The number keeps counting when lines are dropped: after 241 messages the list holds #2 to
  // #241.
  ++r.seq;
  r.lines.push_back(fmt::format("{} #{} {}", common::formatRFC3339Nano(now), r.seq, message));
  while (r.lines.size() > kMaxLines) r.lines.pop_front();
}

std::vector<std::string> localDiagnostics() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace app
