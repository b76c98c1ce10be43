// src/app/diagnostics.cpp
#include "app/diagnostics.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "common/text.h"
#include "svcipc/redact.h"

namespace app {
namespace {

// Keeps the latest diagnostic lines in memory, in one ring shared by the whole process and guarded
// by its mutex. Lines pass through redactKeys before they are stored, so readers get the redacted
// text.
constexpr std::size_t kMaxLines = 240;

struct Ring {
  std::mutex mu;
  // Keeps counting when old lines are dropped: after 250 events the ring holds #11 to #250.
  std::uint64_t seq = 0;
  std::deque<std::string> lines;
};

Ring& ring() {
  static Ring r;
  return r;
}

}  // namespace

void appendLocalDiagnosticLine(std::string_view message) {
  const std::string safe = svcipc::redactKeys(message);
  const auto now = std::chrono::system_clock::now();
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  ++r.seq;
  r.lines.push_back(fmt::format("{} #{} {}", common::formatRFC3339Nano(now), r.seq, safe));
  while (r.lines.size() > kMaxLines) r.lines.pop_front();
}

std::string localTunnelDiagnostics(std::string_view command) {
  Ring& r = ring();
  // The inner block must release the mutex before the append, which locks it again; holding it
  // would deadlock. Any other command just reads.
  if (common::trimSpace(command) == "resetDiagnostics") {
    {
      std::lock_guard lock(r.mu);
      r.lines.clear();
      r.seq = 0;
    }
    appendLocalDiagnosticLine("diagnostics reset");
  }
  std::lock_guard lock(r.mu);
  std::string out = "zr windows diagnostics\n";
  out += "time=" + common::formatRFC3339Nano(std::chrono::system_clock::now()) + "\n";
  out += fmt::format("events={}/{}\n", r.lines.size(), kMaxLines);
  out += "recent events:\n";
  if (r.lines.empty()) out += "- empty\n";
  for (const auto& l : r.lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::vector<std::string> localDiagnostics() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace app
