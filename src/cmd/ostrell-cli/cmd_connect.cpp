// ostrell-cli connect <connection key> [--node ID] [--transport T]: one full-tunnel attempt
// in the foreground. Log lines and one statistics line per second go to standard output;
// SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or closing the console on Windows) disconnects and
// restores the network configuration.
//
// With --series [--kill-switch] the application's connection series runs instead: the
// events the page would see, one JSON object per line, reconnects with back-off, and with
// the kill switch the adapter held across attempts. --mode proxy --series is the
// application's proxy mode: the desktop's proxy settings point at the local proxy while
// connected and come back at the end, after SIGTERM or SIGHUP (a logout), and after a crash
// at the next start or login.
#ifdef _WIN32
#include "common/win32.h"
#else
#include <signal.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/app.h"
#include "app/dispatcher.h"
#include "client/proxy_run.h"
#include "client/stats.h"
#include "client/tunnel.h"
#include "command.h"
#include "platform.h"
#ifdef __linux__
#include "platform/linux/desktop_session.h"
#endif
#ifdef _WIN32
#include "platform/windows/desktop_integration.h"
#include "platform/windows/proxy_settings.h"
#endif
#include "profiledb/store.h"
#include "proxy/policy.h"
#include "proxy/server.h"
#include "proxy/stack_tunnel.h"
#include "userstack/stack.h"
#include "zr/records.h"
#include "zr/settings.h"
#ifdef _WIN32
#include "platform/windows/console_stop.h"
#endif

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: ostrell-cli connect <connection key> [--node ID] [--transport T] [--mode vpn|proxy] "
    "[--no-provider-rules | --series [--kill-switch]]";

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string rate(double bps) { return client::formatBytes(static_cast<std::uint64_t>(bps)) + "/s"; }

// The application's series until stop or its own end; 0 after a stop.
int runSeries(const std::string& key, const std::string& node, bool killSwitch, const std::string& mode,
              std::stop_source& cancel) {
  const std::stop_token stop = cancel.get_token();
  auto cfg = zr::ParseConfig(key);
  if (!cfg) return fail(cfg.error().message());
  applyManifestOverrides();
  auto opened = profiledb::Open();
  std::unique_ptr<profiledb::DB> db;
  if (opened) db = std::move(*opened);
  else std::fprintf(stderr, "profile store: %s (changes will not be saved)\n", opened.error().message().c_str());

  app::App::Options options;
  options.ports = desktopPorts();
  options.killSwitch = killSwitch;
  options.connectionMode = mode;
  options.systemProxyMode = true;
#ifdef __linux__
  // This process owns the settings while it runs; a logout's SIGTERM or SIGHUP and logind's
  // shutdown notice put them back first.
  auto mark = platform::linuxos::InstanceMark::acquire();
  std::unique_ptr<platform::linuxos::SessionEndWatcher> watcher;
  options.ports.startSessionEndWatcher = [&](std::function<void()> onEnd) -> common::Status {
    auto w = platform::linuxos::SessionEndWatcher::start(std::move(onEnd), [&cancel] { cancel.request_stop(); }, {});
    if (!w) return std::move(w).error();
    watcher = std::move(*w);
    return {};
  };
#endif
#ifdef _WIN32
  auto mark = platform::windows::markAppRunning();
  std::unique_ptr<platform::windows::SessionEndWindow> watcher;
  options.ports.startSessionEndWatcher = [&](std::function<void()> onEnd) -> common::Status {
    auto w = platform::windows::SessionEndWindow::start(std::move(onEnd));
    if (!w) return std::move(w).error();
    watcher = std::move(*w);
    return {};
  };
#endif
  app::App application(std::move(db), std::move(options));
  app::Dispatcher dispatcher([](const std::string& message) { printLine(message); });
  app::bindApp(dispatcher, application);
  application.startup(dispatcher.shellContext());

  app::ConnectRequest req;
  req.Server = cfg->Host + ":" + std::to_string(cfg->ControlPort);
  req.SecretKey = cfg->Secret;
  req.NodeID = node;
  if (auto st = application.Connect(req); !st) return fail(st.error().message());
  std::mutex mu;
  std::condition_variable_any cv;
  bool stopped = false;
  while (application.seriesState() != "disconnected") {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
    if (stop.stop_requested()) {
      stopped = true;
      application.Disconnect();
      break;
    }
  }
  // The task's last events go through the dispatcher, which must outlive it.
  application.awaitSeries();
  application.shutdown();
  watcher.reset();
  return stopped ? 0 : 1;
}

// Proxy mode: the local proxy on 127.0.0.1 for as long as the command runs, and one
// proxy-mode run that attaches its session to it.
common::Status runProxyMode(std::stop_token stop, client::Options o) {
  boost::asio::thread_pool pool(2);
  proxy::Config cfg;
  cfg.Logf = [](std::string_view line) { printLine(line); };
  auto listened = boost::asio::co_spawn(pool, proxy::ListenContext(proxy::Context::background(), cfg),
                                        boost::asio::use_future)
                      .get();
  if (!listened) return std::move(listened).error();
  auto server = std::move(*listened);
  printLine("Local proxy: " + server->Addr() + " (SOCKS5 and HTTP)");
  auto attach = [&server](userstack::Stack& stack, const client::ProxyRoutingLists& lists) {
    auto policy = proxy::NewPolicy(lists.directDomains, lists.proxiedDomains, lists.directAddresses);
    return server->Attach(proxy::stackTunnel(stack), std::move(policy));
  };
  auto st = client::RunProxy(stop, attach, std::move(o));
  (void)server->Close();
  pool.join();
  return st;
}

int run(const GlobalOptions& opts, const std::vector<std::string>& args) {
  std::string key, node, transport = opts.transport;
  bool series = false, killSwitch = false, providerRules = true;
  std::string mode = "vpn";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--node" && i + 1 < args.size()) node = args[++i];
    else if (args[i] == "--transport" && i + 1 < args.size()) transport = args[++i];
    else if (args[i] == "--series") series = true;
    else if (args[i] == "--kill-switch") killSwitch = true;
    else if (args[i] == "--no-provider-rules") providerRules = false;
    else if (args[i] == "--mode" && i + 1 < args.size()) mode = args[++i];
    else if (key.empty() && !args[i].starts_with("--")) key = args[i];
    else return fail(kUsage);
  }
  // The series takes its routing switches from the saved preferences.
  if (key.empty() || (killSwitch && !series) || (series && !providerRules)) return fail(kUsage);
  if (mode != "vpn" && mode != "proxy") return fail(kUsage);

  std::stop_source cancel;
  std::atomic<bool> finished{false};
#ifdef _WIN32
  // The console's events come on a thread of the system's own; closing the console waits for
  // the run's cleanup.
  platform::windows::ConsoleStop consoleStop(cancel);
  consoleStop.install();
  installTunnelAdapter(series && killSwitch);
  std::thread watcher;
#else
  // Blocked before any thread starts, so only the watcher below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (series) sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // In a series the session-end watcher takes SIGTERM and SIGHUP (they stay blocked).
  if (series) {
    sigdelset(&stopSignals, SIGTERM);
    sigdelset(&stopSignals, SIGHUP);
  }

  installTunnelAdapter(series && killSwitch);
  std::thread watcher([&] {
    const timespec tick{0, 200'000'000};
    while (!finished.load()) {
      if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
        cancel.request_stop();
        return;
      }
    }
  });
#endif

  int rc = 0;
  if (series) {
    rc = runSeries(key, node, killSwitch, mode, cancel);
  } else {
    client::Options o;
    o.ConnectionString = key;
    o.AdapterName = "ZR";
    o.PreferredNodeID = node;
    o.DeviceID = deviceID(opts);
    o.ClientVersion = std::string(zr::kClientVersion);
    o.TransportPreference = transport;
    // The application's default routing settings; without the provider's rules everything
    // goes through the tunnel.
    o.UseServerRouting = providerRules;
    o.ClientDirectCoreEnabled = providerRules;
    o.ClientDirectTCPEnabled = providerRules;
    o.TorrentBypassEnabled = true;
    o.SplitTunnelMode = "all";
    o.Event = printLine;
    o.Stats = [](const client::Stats& s) {
      printLine(fmt::format("stats: up {} ({}) down {} ({})", client::formatBytes(s.UploadedBytes),
                            rate(s.UploadBps), client::formatBytes(s.DownloadedBytes), rate(s.DownloadBps)));
    };
    auto st = mode == "proxy" ? runProxyMode(cancel.get_token(), std::move(o)) : client::RunWithOptions(cancel.get_token(), o);
    if (!st) rc = fail(st.error().message());
  }
  finished = true;
  if (watcher.joinable()) watcher.join();
#ifdef _WIN32
  consoleStop.finished();
#endif
  return rc;
}

const Command reg("connect",
                  "connect <connection key> [--node ID] [--transport T] [--mode vpn|proxy] [--no-provider-rules | "
                  "--series [--kill-switch]]   run the full tunnel (or the local proxy) until interrupted",
                  run);

}  // namespace
}  // namespace cli
