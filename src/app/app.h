// src/app/app.h
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "app/installed_apps.h"
#include "app/ports.h"
#include "app/proxy_runtime.h"
#include "app/records.h"
#include "app/series.h"
#include "app/support.h"
#include "app/ui_diagnostics.h"
#include "app/update.h"
#include "common/error.h"
#include "common/held_file.h"
#include "common/http_client.h"
#include "profiledb/store.h"

namespace app {

// The operating system and architecture this build reports ("windows"/"amd64" on Windows).
std::string_view platformName();
std::string_view architectureName();

// The build's setting: whether the system-proxy connection mode exists on this platform.
bool systemProxyModeBuild();

// Set once the application decides to quit; the close hook then lets the window go.
extern std::atomic<bool> quitting;

// The application object: the page's bound methods, the events it receives and the state
// of the running connection series. Bound methods may run concurrently on any thread.
class App {
 public:
  struct Options {
    Ports ports;
    std::vector<std::string> args;  // command line after the program name
    // Whether the system-proxy connection mode exists (the build's setting by default).
    bool systemProxyMode = systemProxyModeBuild();
    // The trust check's HTTP client; the default client when null.
    const common::HttpClient* http = nullptr;
    // The connection series' clock and waits (tests move them).
    SeriesClock seriesClock;
    // Overrides the kill-switch preference for the series (the command line's choice).
    std::optional<bool> killSwitch;
    // The wall clock of the update prompt memory (tests move it).
    std::function<std::chrono::system_clock::time_point()> wallClock = std::chrono::system_clock::now;
    // The support desk's automatic answer to log requests, run from start-up by the desktop
    // program (one-shot commands and tests leave it off or drive the checks themselves).
    bool supportAutoReply = false;
    std::chrono::milliseconds supportFirstCheck{10'000};
    std::chrono::milliseconds supportCheckEvery{60'000};
    // The update's wait between its last step and quitting.
    std::chrono::milliseconds updateQuitDelay{700};
    // Overrides the stored connection mode ("vpn" or "proxy"; the command line's choice).
    std::optional<std::string> connectionMode;
  };

  App(std::unique_ptr<profiledb::DB> db, Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- shell hooks ----
  void startup(std::shared_ptr<ShellContext> ctx);
  // True when closing is to be prevented.
  bool beforeClose();
  void shutdown();

  // Delivers an event to the page; dropped before start-up.
  void emit(std::string_view name, std::string_view payloadJSON);

  // ---- bound methods ----
  AppState InitialState();
  bool OnWiFi();
  std::string ExternalIP();
  PingResult PingServer(std::string_view server);
  std::map<std::string, PingResult> PingNodes(std::string_view profileID);
  common::Result<SaveProfileResult> SaveProfile(const ConnectRequest& request);
  common::Result<profiledb::Profile> RefreshProfile(std::string_view id);
  common::Status DeleteProfile(std::string_view id);
  common::Result<profiledb::Profile> SelectNode(std::string_view id, std::string_view nodeID);
  common::Result<profiledb::Profile> UpdateRouting(std::string_view id,
                                                   const profiledb::ClientRoutingSettings& settings);
  common::Status Connect(const ConnectRequest& request);
  void Disconnect();
  std::string GetConnectionMode();
  common::Status SetConnectionMode(std::string_view mode);
  bool GetKillSwitch();
  common::Status SetKillSwitch(bool on);
  // The local network beside the tunnel while the kill switch blocks (prefs.json "allow_lan").
  bool GetAllowLAN();
  common::Status SetAllowLAN(bool on);
  std::string GetCloseBehavior();
  void SetCloseBehavior(std::string_view value);
  // support desk, news, diagnostics
  common::Result<std::vector<SupportMessage>> FetchSupportMessages(std::string_view profileID);
  common::Result<std::vector<SupportMessage>> SendSupportMessage(const SupportMessageRequest& request);
  common::Result<std::vector<NewsItem>> FetchNews(std::string_view profileID);
  std::string TunnelDiagnostics();
  std::string ResetTunnelDiagnostics();
  void ReportUIStall(const UIStallReport& report);
  std::vector<InstalledApp> ListInstalledApps();
  InstalledApp PickSplitApp(std::string_view title, std::string_view filterLabel);
  // self-update
  common::Result<std::optional<WindowsUpdate>> CheckWindowsUpdate();
  common::Result<std::optional<WindowsUpdate>> CheckWindowsUpdateAuto();
  common::Status StartWindowsUpdate();
  ProxyStatus GetProxyStatus();

  // ---- the proxy-mode runtime and the system proxy settings ----
  // The restore-only start ("--restore-system-proxy" among args): restores what an earlier
  // run owes and returns true (the process then exits); false for a normal start.
  static bool runSystemProxyRestoreOnly(const std::vector<std::string>& args, Ports ports);
  static bool restoreOnlyRequested(const std::vector<std::string>& args);
  common::Result<std::shared_ptr<ProxyRuntime>> startProxyRuntime(std::stop_token ctx, std::uint64_t runID);
  void stopProxyRuntime(const std::shared_ptr<ProxyRuntime>& rt, const std::string& reason);
  void recoverSystemProxy();
  void recoverLeftoverSystemProxy(const std::string& reason);
  void releaseSystemProxyForSessionEnd(bool markEnding);
  void emitProxyStatus();

  // ---- operations for the other parts of the application ----
  common::Result<profiledb::Profile> requireProfile(std::string_view id);
  std::optional<profiledb::Profile> profileForRequest(const ConnectRequest& request);
  std::vector<profiledb::Profile> visibleProfiles();
  std::vector<profiledb::Profile> visibleProfiles(bool onWiFi);
  profiledb::Profile visibleProfile(bool onWiFi, profiledb::Profile profile);
  common::Status validateProfileTransportSelection(std::string_view nodeID, std::string_view transport,
                                                   const profiledb::Profile& profile);
  std::optional<ConnectRequest> launchLink();
  bool fullVPNAvailable();
  std::string currentConnectionMode();
  profiledb::DB& db() { return *db_; }

  // The connection series' registration (Connect): unless a disconnect came in after
  // notedStopGen was read or a series already runs, records cancel and the mode read now
  // and returns the new run number with that mode.
  struct SeriesStart {
    std::uint64_t runID = 0;
    std::string mode;
  };
  std::uint64_t stopGeneration();
  std::optional<SeriesStart> beginSeries(std::uint64_t notedStopGen, std::function<void()> cancel);
  void setSeriesHold(std::shared_ptr<SeriesHold> hold);
  void setProxyRuntime(std::shared_ptr<ProxyRuntime> runtime);
  bool seriesRunning();
  std::string runningSeriesMode();
  // The running series' mode, or "disconnected".
  std::string seriesState();
  // Until the last series' task has ended (after Disconnect, or on its own).
  void awaitSeries();
  bool autoReconnectEnabled(const ConnectRequest& request);
  // True from a series' start until its task has returned.
  bool seriesTaskActive() const { return seriesTasks_.load() > 0; }

  // ---- the support desk's automatic answer to log requests ----
  SupportDesk supportDesk() const { return SupportDesk(http()); }
  void supportLogAutoReplyLoop(std::stop_token stop);
  void checkPendingLogRequests();
  void answerPendingLogRequest(const profiledb::Profile& profile, const std::vector<SupportMessage>& messages);
  // Waits for the answers started in the background by FetchSupportMessages.
  void awaitSupportTasks();

  // ---- the steps of the update ----
  // True when neither the service is installed nor the process is elevated.
  bool copyNotInstalled();
  common::Result<common::HeldFile> downloadVerifiedInstaller(const WindowsUpdate& update);
  void disconnectForUpdate();
  common::Status runWindowsInstaller(common::HeldFile& installer, std::string_view sha256);

 private:
  // What one connection series owns.
  struct Series {
    ConnectRequest request;
    std::string server, token;
    std::optional<profiledb::Profile> profile;
    profiledb::ClientRoutingSettings settings;
    std::string mode;
    std::shared_ptr<std::stop_source> stop;
    std::uint64_t runID = 0;
    std::shared_ptr<client::AdapterHold> hold;
  };
  void runSeries(Series s);

  bool recoverSystemProxyLocked(const std::string& reason);
  bool restoreSystemProxyLocked(const sysproxy::Backup& backup, const std::string& reason);
  void setSystemProxyLocked(ProxyRuntime& rt);
  bool clearSystemProxyMarkLocked();
  bool logSystemProxyStateLocked(const std::string& reason);
  void clearUnmarkedLeftoverLocked(const std::string& reason);
  void shutdownProxyRuntimeLocked(ProxyRuntime& rt, const std::string& reason);
  common::Status armProxyRestoreAtLogon();
  void disarmProxyRestoreAtLogon();

  const common::HttpClient& http() const;
  bool onWiFiNow();
  std::shared_ptr<ShellContext> context();

  std::unique_ptr<profiledb::DB> db_;
  Options opts_;

  std::mutex ctxMu_;  // the stored shell context
  std::shared_ptr<ShellContext> ctx_;

  std::mutex mu_;  // series fields
  std::function<void()> cancel_;
  std::uint64_t runID_ = 0;
  std::uint64_t stopGen_ = 0;
  std::shared_ptr<SeriesHold> hold_;
  std::string seriesMode_;
  std::shared_ptr<ProxyRuntime> proxyRT_;

  std::mutex seriesThreadMu_;  // the series task's thread
  std::thread seriesThread_;

  std::mutex proxyMu_;  // every change of the system proxy settings; taken before mu_
  std::atomic<bool> sessionEnding_{false};
  std::atomic<int> seriesTasks_{0};

  std::mutex supportTasksMu_;  // background answers and the auto-reply loop
  std::vector<std::future<void>> supportTasks_;
  std::jthread supportLoop_;
};

}  // namespace app
