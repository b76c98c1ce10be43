// src/app/proxy_runtime.cpp
// The proxy-mode runtime and the system-proxy lifecycle: when the per-user proxy settings
// are pointed at the local proxy and put back, the mark in prefs.json that says a restore
// is owed, the logon entry, the session-end release and the restore-only start. proxyMu_
// serialises all of it; the *Locked operations run with it held.
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/diagnostics.h"
#include "app/error_codes.h"
#include "app/prefs.h"
#include "app/proxy_runtime.h"
#include "common/json.h"
#include "common/text.h"
#include "proxy/errors.h"

namespace app {
namespace {

constexpr auto kSessionEndWait = std::chrono::milliseconds(700);
constexpr auto kTryLockStep = std::chrono::milliseconds(5);

std::string jsonText(std::string_view s) {
  common::JsonWriter w;
  w.value(s);
  return w.str();
}

bool unsupported(const common::Error& e) { return common::Is(e, sysproxy::ErrUnsupported); }

bool tryLockFor(std::mutex& mu, std::chrono::steady_clock::duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!mu.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kTryLockStep);
  }
  return true;
}

constexpr std::string_view kRestoreSystemProxyArg = "--restore-system-proxy";

}  // namespace

// ---- the mark, the logon entry and the state line ----

bool App::clearSystemProxyMarkLocked() {
  auto st = updateAppPrefs([](appPrefs& p) {
    p.SystemProxySet = false;
    p.SystemProxyBackup.reset();
  });
  if (!st) {
    appendLocalDiagnostic("system proxy: clear backup: {}", st.error().message());
    return false;
  }
  disarmProxyRestoreAtLogon();
  return true;
}

common::Status App::armProxyRestoreAtLogon() {
  if (!opts_.ports.logonEntry.arm) return {};
  return opts_.ports.logonEntry.arm();
}

void App::disarmProxyRestoreAtLogon() {
  if (!opts_.ports.logonEntry.disarm) return;
  if (auto st = opts_.ports.logonEntry.disarm(); !st) {
    appendLocalDiagnostic("system proxy: logon restore entry not removed: {}", st.error().message());
  }
}

bool App::logSystemProxyStateLocked(const std::string& reason) {
  auto st = opts_.ports.systemProxy.Inspect();
  if (!st) {
    if (!unsupported(st.error())) appendLocalDiagnostic("system proxy state {}: {}", reason, st.error().message());
    return false;
  }
  appendLocalDiagnostic("system proxy state {}: {}", reason, st->String());
  return st->PointsAtLocalProxy();
}

void App::clearUnmarkedLeftoverLocked(const std::string& reason) {
  auto r = opts_.ports.systemProxy.ClearLeftover();
  if (!r.status) {
    if (unsupported(r.status.error())) return;
    appendLocalDiagnostic("system proxy leftover clear failed ({}): {}", reason, r.status.error().message());
    logSystemProxyStateLocked(reason);
    return;
  }
  if (!r.cleared) return;
  appendLocalDiagnostic("system proxy leftover cleared ({})", reason);
  logSystemProxyStateLocked("after leftover clear (" + reason + ")");
}

bool App::restoreSystemProxyLocked(const sysproxy::Backup& backup, const std::string& reason) {
  auto restored = opts_.ports.systemProxy.Restore(backup);
  if (!restored) {
    appendLocalDiagnostic("system proxy restore failed ({}): {}", reason, restored.error().message());
    logSystemProxyStateLocked("after failed restore (" + reason + ")");
    return false;
  }
  appendLocalDiagnostic("system proxy restore ({}): restored={}", reason, *restored);
  const bool cleared = clearSystemProxyMarkLocked();
  const std::string after = "after restore (" + reason + ")";
  if (logSystemProxyStateLocked(after) && cleared) clearUnmarkedLeftoverLocked(after);
  return cleared;
}

bool App::recoverSystemProxyLocked(const std::string& reason) {
  auto prefs = loadAppPrefsChecked();
  appPrefs p;
  if (prefs) {
    p = std::move(*prefs);
  } else if (!common::Is(prefs.error(), ErrPrefsCorrupt)) {
    appendLocalDiagnostic("system proxy recover ({}): {}", reason, prefs.error().message());
    return false;
  }
  if (p.SystemProxySet) {
    if (p.SystemProxyBackup) return restoreSystemProxyLocked(*p.SystemProxyBackup, reason);
    if (!clearSystemProxyMarkLocked()) return false;
  }
  // Settings that look like ours without a mark: a crash between the change and the mark's flush.
  clearUnmarkedLeftoverLocked(reason);
  return true;
}

void App::setSystemProxyLocked(ProxyRuntime& rt) {
  bool markWritten = false;
  auto r = opts_.ports.systemProxy.Enable(rt.addr, [&](const sysproxy::Backup& b) -> common::Status {
    auto st = updateAppPrefs([&](appPrefs& p) {
      p.SystemProxySet = true;
      p.SystemProxyBackup = b;
    });
    if (!st) return st;
    markWritten = true;
    if (auto armed = armProxyRestoreAtLogon(); !armed) {
      appendLocalDiagnostic("system proxy: logon restore entry not written: {}", armed.error().message());
    }
    return {};
  });
  if (!r.status) {
    const std::string& msg = r.status.error().message();
    appendLocalDiagnostic("system proxy not set: {}", msg);
    emit("zr:log", jsonText("System proxy not set: " + msg));
    if (markWritten) restoreSystemProxyLocked(r.backup, "enable failed");
    return;
  }
  {
    std::lock_guard lock(mu_);
    rt.backup = r.backup;
  }
  appendLocalDiagnostic("system proxy set: {} recovered={} auto_detect_off={}", rt.addr, r.backup.Recovered,
                        r.backup.AutoDetect);
}

// ---- runtime start and stop ----

common::Result<std::shared_ptr<ProxyRuntime>> App::startProxyRuntime(std::stop_token ctx, std::uint64_t runID) {
  std::lock_guard plock(proxyMu_);
  const auto current = [&] {
    std::lock_guard lock(mu_);
    return runID == runID_ && static_cast<bool>(cancel_);
  };
  if (!current()) return common::Error(ErrSeriesCancelledDuringStart);
  const bool ok = recoverSystemProxyLocked("connect");

  int preferred = 0;
  if (auto prefs = loadAppPrefsChecked(); prefs) preferred = static_cast<int>(prefs->ProxyPort);
  auto listen = opts_.ports.listenLocalProxy ? opts_.ports.listenLocalProxy : listenLocalProxy;
  auto server = listen(preferred);
  if (!server) {
    if (ctx.stop_requested()) return common::Error(ErrSeriesCancelledDuringStart);
    const std::string_view code = common::Is(server.error(), proxy::ErrNoPort) ? codes::kProxyPortBusy
                                                                                 : codes::kProxyStartFailed;
    return common::Wrap(std::move(server).error(), "{1}: could not start the local proxy: {0}", code);
  }
  auto rt = std::make_shared<ProxyRuntime>();
  rt->server = std::move(*server);
  rt->addr = rt->server->Addr();
  const int port = rt->server->Port();
  (void)updateAppPrefs([&](appPrefs& p) { p.ProxyPort = port; });

  if (sessionEnding_) {
    appendLocalDiagnostic("system proxy not set: Windows session is ending");
  } else if (ok) {
    setSystemProxyLocked(*rt);
  } else {
    appendLocalDiagnostic("system proxy not set: previous values not restored yet");
    emit("zr:log", jsonText("System proxy not set: the previous proxy settings could not be restored yet"));
  }

  bool published = false;
  {
    std::lock_guard lock(mu_);
    if (runID == runID_ && cancel_) {
      proxyRT_ = rt;
      published = true;
    }
  }
  if (!published) {
    rt->stopped = true;
    shutdownProxyRuntimeLocked(*rt, "cancelled during start");
    return common::Error(ErrSeriesCancelledDuringStart);
  }
  appendLocalDiagnostic("local proxy listening on {}", rt->addr);
  if (opts_.ports.trayProxyAddress) opts_.ports.trayProxyAddress(rt->addr);
  emitProxyStatus();
  return rt;
}

void App::shutdownProxyRuntimeLocked(ProxyRuntime& rt, const std::string& reason) {
  std::optional<sysproxy::Backup> backup;
  {
    std::lock_guard lock(mu_);
    backup = rt.backup;
  }
  if (backup && restoreSystemProxyLocked(*backup, reason)) {
    std::lock_guard lock(mu_);
    rt.backup.reset();
  }
  if (auto st = rt.server->Close(); !st) appendLocalDiagnostic("local proxy close: {}", st.error().message());
  appendLocalDiagnostic("local proxy stopped ({})", reason);
  if (opts_.ports.trayProxyAddress) opts_.ports.trayProxyAddress("");
  emitProxyStatus();
}

void App::stopProxyRuntime(const std::shared_ptr<ProxyRuntime>& rt, const std::string& reason) {
  if (!rt) return;
  {
    std::lock_guard lock(mu_);
    if (proxyRT_ == rt) proxyRT_.reset();
  }
  const bool second = rt->stopped.exchange(true);
  // The second caller only waits for the first one's shutdown, so that what it does next
  // (the series' "disconnected") comes after the restore.
  std::lock_guard plock(proxyMu_);
  if (!second) shutdownProxyRuntimeLocked(*rt, reason);
}

// ---- recovery paths ----

void App::recoverSystemProxy() {
  std::lock_guard plock(proxyMu_);
  if (recoverSystemProxyLocked("startup")) disarmProxyRestoreAtLogon();
}

void App::recoverLeftoverSystemProxy(const std::string& reason) {
  if (!opts_.systemProxyMode) return;
  std::lock_guard plock(proxyMu_);
  if (!recoverSystemProxyLocked(reason)) {
    appendLocalDiagnostic("system proxy: leftover not restored ({})", reason);
    emit("zr:log", jsonText("System proxy: the previous proxy settings could not be restored yet"));
  }
  logSystemProxyStateLocked(reason);
}

void App::releaseSystemProxyForSessionEnd(bool markEnding) {
  if (markEnding) sessionEnding_ = true;
  if (!tryLockFor(proxyMu_, kSessionEndWait)) {
    appendLocalDiagnostic("session end: proxy start/stop in progress, system proxy left to it");
    return;
  }
  std::lock_guard plock(proxyMu_, std::adopt_lock);
  std::shared_ptr<ProxyRuntime> rt;
  std::optional<sysproxy::Backup> backup;
  {
    std::lock_guard lock(mu_);
    rt = proxyRT_;
    if (rt) backup = rt->backup;
  }
  if (backup) {
    if (restoreSystemProxyLocked(*backup, "session end")) {
      std::lock_guard lock(mu_);
      rt->backup.reset();
    }
  } else {
    (void)recoverSystemProxyLocked("session end");
  }
}

bool App::restoreOnlyRequested(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (common::equalFold(common::trimSpace(a), kRestoreSystemProxyArg)) return true;
  }
  return false;
}

bool App::runSystemProxyRestoreOnly(const std::vector<std::string>& args, Ports ports) {
  if (!restoreOnlyRequested(args)) return false;
  if (ports.instanceRunning && ports.instanceRunning()) return true;  // that instance owns the settings
  Options o;
  o.ports = std::move(ports);
  App bare(nullptr, std::move(o));
  std::lock_guard plock(bare.proxyMu_);
  // The entry runs once, as RunOnce does on Windows: this run consumes it, and a failure
  // writes it again for the next logon.
  bare.disarmProxyRestoreAtLogon();
  if (!bare.recoverSystemProxyLocked("logon")) {
    if (auto st = bare.armProxyRestoreAtLogon(); !st) {
      std::fprintf(stderr, "system proxy: logon restore entry not written: %s\n", st.error().message().c_str());
    }
  }
  return true;
}

// ---- status ----

ProxyStatus App::GetProxyStatus() {
  std::lock_guard lock(mu_);
  ProxyStatus s;
  if (proxyRT_) {
    s.Address = proxyRT_->addr;
    s.Active = true;
    s.SystemProxy = proxyRT_->backup.has_value();
    return s;
  }
  std::int64_t port = 0;
  if (auto prefs = loadAppPrefsChecked(); prefs) port = prefs->ProxyPort;
  if (port < 1080 || port > 1099) port = 1080;
  s.Address = "127.0.0.1:" + std::to_string(port);
  return s;
}

void App::emitProxyStatus() { emit("zr:proxy", encodeProxyStatus(GetProxyStatus())); }

}  // namespace app
