// src/app/app_prefs.cpp
// The bound methods over the preferences file and the connection-mode decision.
#include "app/app.h"
#include "app/diagnostics.h"
#include "app/error_codes.h"
#include "app/prefs.h"
#include "common/text.h"

namespace app {
namespace {

// Reads and saves the user's settings. Getters load the preferences when asked and keep no copy,
// and preferences that can't be loaded give "tray" or off. Setters change one field through
// updateAppPrefs. The connection mode depends on more than the file: the start options come first,
// then the saved value, then whether the full VPN can run here.
constexpr std::string_view kServiceName = "Ostrell";

}  // namespace

std::string App::GetCloseBehavior() {
  auto prefs = loadAppPrefsChecked();
  if (!prefs) return "tray";
  const std::string_view v = common::trimSpace(prefs->CloseBehavior);
  return v == "quit" ? "quit" : "tray";
}

// Anything but "quit" is stored as "tray", the same fold GetCloseBehavior applies on reading, so "
// quit " is saved as "quit" and an unknown word as "tray".
void App::SetCloseBehavior(std::string_view value) {
  const std::string_view v = common::trimSpace(value);
  const std::string stored = v == "quit" ? "quit" : "tray";
  (void)updateAppPrefs([&](appPrefs& p) { p.CloseBehavior = stored; });
}

bool App::GetKillSwitch() {
  auto prefs = loadAppPrefsChecked();
  return prefs && prefs->KillSwitch;
}

// The preference decides whether the next connection holds the adapter, so a write that
// did not happen is reported instead of logged as done.
bool App::GetAllowLAN() {
  auto prefs = loadAppPrefsChecked();
  return prefs && prefs->AllowLAN;
}

common::Status App::SetAllowLAN(bool on) {
  if (auto st = updateAppPrefs([&](appPrefs& p) { p.AllowLAN = on; }); !st) return st;
  appendLocalDiagnostic("allow_lan set to {}", on);
  return {};
}

common::Status App::SetKillSwitch(bool on) {
  if (auto st = updateAppPrefs([&](appPrefs& p) { p.KillSwitch = on; }); !st) return st;
  appendLocalDiagnostic("kill switch {}", on ? "enabled" : "disabled");
  return {};
}

// Any presence other than NotInstalled is enough, so administrator rights matter only when there
// is no service port or the service is not installed.
bool App::fullVPNAvailable() {
  if (opts_.ports.services &&
      opts_.ports.services->servicePresence(kServiceName) != ServiceControl::Presence::NotInstalled) {
    return true;
  }
  return opts_.ports.isAdministrator();
}

std::string App::currentConnectionMode() {
  if (!opts_.systemProxyMode) return "vpn";
  if (opts_.connectionMode) return *opts_.connectionMode;
  auto prefs = loadAppPrefsChecked();
  if (prefs) {
    // Only the two known words are accepted from the file; an empty or unknown value falls through
    // to the default below.
    const std::string_view mode = common::trimSpace(prefs->ConnectionMode);
    if (mode == "vpn" || mode == "proxy") return std::string(mode);
  }
  return fullVPNAvailable() ? "vpn" : "proxy";
}

std::string App::GetConnectionMode() { return currentConnectionMode(); }

common::Status App::SetConnectionMode(std::string_view value) {
  const std::string mode(common::trimSpace(value));
  if (mode != "vpn" && mode != "proxy") {
    return common::Errorf("{}: unknown connection mode {}", codes::kConnectionModeInvalid, common::quote(mode));
  }
  if (mode == "proxy" && !opts_.systemProxyMode) {
    return common::Errorf("{}: system proxy mode is available on Windows only", codes::kConnectionModeUnsupported);
  }
  {
    // mu_ stays held from the cancel_ check to the end of the save, so cancel_ can't change under
    // this lock between the two.
    std::lock_guard lock(mu_);
    if (cancel_) {
      return common::Errorf("{}: the connection mode can be changed only while disconnected",
                            codes::kConnectionModeBusy);
    }
    if (auto st = updateAppPrefs([&](appPrefs& p) { p.ConnectionMode = mode; }); !st) {
      return common::Wrap(std::move(st).error(), "{1}: {0}", codes::kConnectionModeSaveFailed);
    }
    appendLocalDiagnostic("connection mode {}", mode);
  }
  // Runs after mu_ is released and only once the mode is saved, so a refused or failed change
  // leaves the system proxy alone.
  if (mode == "vpn") recoverLeftoverSystemProxy("mode vpn");
  return {};
}

}  // namespace app
