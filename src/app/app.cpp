// src/app/app.cpp
// The application object: hooks, events and the connection series' shared fields.
#include "app/app.h"

#include <boost/json.hpp>

#include "app/build_settings.h"
#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/external_ip.h"
#include "app/links.h"
#include "common/json.h"
#include "wintunnel/network.h"

namespace app {

// Shared by the whole process and atomic, since beforeClose reads it without a lock. Once true,
// beforeClose returns at once, so the tray and the series are not stopped there a second time.
std::atomic<bool> quitting{false};

bool systemProxyModeBuild() { return kSystemProxyModeBuild; }

std::string_view platformName() {
#ifdef _WIN32
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Chosen by the preprocessor, so it names the build's target and not the machine: a 386 build
// running on a 64-bit system still reports "386".
std::string_view architectureName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

App::App(std::unique_ptr<profiledb::DB> db, Options options) : db_(std::move(db)), opts_(std::move(options)) {
  if (!db_) db_ = std::make_unique<profiledb::DB>();
  // Only ports left empty get a default. These three can then be called unchecked, as onWiFiNow
  // and ExternalIP do, while other ports such as startTray may stay empty and are tested before
  // each call.
  if (!opts_.ports.onWiFi) opts_.ports.onWiFi = [] { return wintunnel::OnWiFi(); };
  if (!opts_.ports.isAdministrator) opts_.ports.isAdministrator = [] { return wintunnel::IsAdministrator(); };
  if (!opts_.ports.lookupExternalIP) {
    opts_.ports.lookupExternalIP = [] { return lookupExternalIP(externalIPServices()); };
  }
}

App::~App() {
  // The loop and the background answers use this object, so both end before the members go.
  // Disconnect comes before awaitSeries because the wait lasts until the series' task has ended,
  // and the cancel is what asks it to end.
  if (supportLoop_.joinable()) {
    supportLoop_.request_stop();
    supportLoop_.join();
  }
  awaitSupportTasks();
  Disconnect();
  awaitSeries();
}

const common::HttpClient& App::http() const {
  return opts_.http != nullptr ? *opts_.http : common::defaultHttpClient();
}

bool App::onWiFiNow() { return opts_.ports.onWiFi(); }

std::shared_ptr<ShellContext> App::context() {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

void App::startup(std::shared_ptr<ShellContext> ctx) {
  {
    std::lock_guard lock(ctxMu_);
    // Stored before the other steps so that an event emitted during start-up, such as the failed
    // URL scheme registration below, already reaches the page.
    ctx_ = ctx;
  }
  appendLocalDiagnostic("app startup version={} os={} arch={}", kAppVersion, platformName(), architectureName());
  const Ports& p = opts_.ports;
  recoverSystemProxy();
  if (p.startSessionEndWatcher) {
    auto st = p.startSessionEndWatcher([this] { releaseSystemProxyForSessionEnd(true); });
    if (!st) appendLocalDiagnostic("session end watcher not started: {}", st.error().message());
  }
  if (p.startTray) p.startTray();
  if (p.startSupportAutoReply && ctx) p.startSupportAutoReply(*ctx);
  // The joinable test matters if startup runs twice: assigning over a running jthread would stop
  // it and block until it had joined.
  if (opts_.supportAutoReply && !supportLoop_.joinable()) {
    supportLoop_ = std::jthread([this](std::stop_token stop) { supportLogAutoReplyLoop(stop); });
  }
  if (p.migrateAutostart) p.migrateAutostart();
  if (p.registerURLScheme) {
    if (auto st = p.registerURLScheme(); !st) {
      appendLocalDiagnostic("url scheme registration failed: {}", st.error().message());
      common::JsonWriter w;
      w.value("URL scheme registration failed: " + st.error().message());
      emit("zr:log", w.str());
    }
  }
  for (const auto& a : opts_.args) {
    if (a == "--startup") {
      if (ctx) ctx->hideWindow();
      break;
    }
  }
}

bool App::beforeClose() {
  if (quitting) return false;
  // Any value but "quit" hides the window, prevents the close and leaves a running series alone.
  if (GetCloseBehavior() != "quit") {
    if (auto ctx = context()) ctx->hideWindow();
    return true;
  }
  Disconnect();
  quitting = true;
  if (opts_.ports.stopTray) opts_.ports.stopTray();
  return false;
}

void App::shutdown() {
  // A series in another mode is left to the destructor's Disconnect. The two calls lock mu_
  // separately; if the series ends in between, the mode reads as empty and the branch is skipped.
  if (seriesRunning() && runningSeriesMode() == "proxy") {
    appendLocalDiagnostic("shutdown: stopping proxy mode");
    Disconnect();
  }
  if (opts_.ports.stopTray) opts_.ports.stopTray();
}

void App::emit(std::string_view name, std::string_view payloadJSON) {
  if (name == "zr:status" && opts_.ports.trayConnected) {
    boost::system::error_code ec;
    // A payload that does not parse, or has no string "state", leaves the tray as it was but still
    // goes to the page. Any state other than "connected" shows the tray as not connected.
    const auto v = boost::json::parse(payloadJSON, ec);
    if (!ec && v.is_object()) {
      if (const auto* state = v.get_object().if_contains("state"); state && state->is_string()) {
        opts_.ports.trayConnected(state->get_string() == "connected");
      }
    }
  }
  if (auto ctx = context()) ctx->emitEvent(name, payloadJSON);
}

AppState App::InitialState() {
  AppState s;
  s.Version = std::string(kAppVersion);
  s.Platform = std::string(platformName());
  s.OnWiFi = onWiFiNow();
  s.Profiles = visibleProfiles();
  s.HWID = currentDeviceID();
  s.LaunchLink = launchLink();
  return s;
}

bool App::OnWiFi() { return onWiFiNow(); }

std::string App::ExternalIP() {
  auto ip = opts_.ports.lookupExternalIP();
  return ip ? *ip : std::string();
}

std::optional<ConnectRequest> App::launchLink() { return app::launchLink(opts_.args); }

// ---- connection series fields ----

std::uint64_t App::stopGeneration() {
  std::lock_guard lock(mu_);
  return stopGen_;
}

std::optional<App::SeriesStart> App::beginSeries(std::uint64_t notedStopGen, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  // If the caller noted generation 4 and a Disconnect has since made it 5, the start is refused,
  // even though no series was there to cancel.
  if (stopGen_ != notedStopGen || cancel_) return std::nullopt;
  // The mode is read under mu_ so that SetConnectionMode and a start exclude each other.
  SeriesStart s{++runID_, currentConnectionMode()};
  // A non-empty cancel_ is also the sign that a series runs, so callers must pass a callable
  // function.
  cancel_ = std::move(cancel);
  seriesMode_ = s.mode;
  return s;
}

void App::setSeriesHold(std::shared_ptr<SeriesHold> hold) {
  std::lock_guard lock(mu_);
  hold_ = std::move(hold);
}

void App::setProxyRuntime(std::shared_ptr<ProxyRuntime> runtime) {
  std::lock_guard lock(mu_);
  proxyRT_ = std::move(runtime);
}

bool App::seriesRunning() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(cancel_);
}

std::string App::runningSeriesMode() {
  std::lock_guard lock(mu_);
  // seriesMode_ keeps its last value after a disconnect, so cancel_ decides whether it still
  // counts.
  return cancel_ ? seriesMode_ : std::string();
}

void App::Disconnect() {
  std::function<void()> cancel;
  std::shared_ptr<SeriesHold> hold;
  std::shared_ptr<ProxyRuntime> runtime;
  bool proxyMode = false;
  {
    std::lock_guard lock(mu_);
    ++stopGen_;
    cancel = std::move(cancel_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    cancel_ = nullptr;
    hold = std::move(hold_);
    runtime = std::move(proxyRT_);
    proxyMode = seriesMode_ == "proxy";
  }
  // Of several concurrent calls only the one that took cancel_ goes on, so each series is
  // cancelled and reported once here.
  if (!cancel) return;
  appendLocalDiagnostic("disconnect requested");
  cancel();
  if (hold) hold->Release();
  if (proxyMode) {
    // Runs with mu_ released: proxyMu_ is taken before mu_ elsewhere, and the reverse order could
    // deadlock.
    stopProxyRuntime(runtime, "disconnect");
    // A proxy start or stop still in progress finishes before the status goes out.
    std::lock_guard wait(proxyMu_);
  }
  emit("zr:status", R"({"state":"disconnected"})");
}

}  // namespace app
