// src/client/firewall.cpp
#include "client/firewall.h"

#include <mutex>

namespace client {

namespace {
// Keeps the process-wide firewall behind a mutex and settles at start what becomes of rules left
// by an earlier run.
std::mutex mu;
std::shared_ptr<Firewall> installed;
}  // namespace

void InstallFirewall(std::shared_ptr<Firewall> firewall) {
  std::lock_guard lock(mu);
  installed = std::move(firewall);
}

std::shared_ptr<Firewall> installedFirewall() {
  std::lock_guard lock(mu);
  return installed;
}

std::string recoverFirewall(Firewall& firewall, bool seriesResuming) {
  auto present = firewall.Present();
  // Without knowing whether rules exist, nothing is removed.
  if (!present) return "Kill switch: firewall check failed: " + present.error().message();
  if (!*present) return "";
  // Checked before Remove, so a resuming series has no moment in which the old block is lifted.
  if (seriesResuming) return "Kill switch: firewall rules of an earlier run kept: the series resumes";
  if (auto st = firewall.Remove(); !st) {
    return "Kill switch: firewall rules of an earlier run could not be removed: " + st.error().message();
  }
  return "Kill switch: firewall rules of an earlier run removed";
}

}  // namespace client
