// ostrell-cli connect <connection key> [--node ID] [--transport T]: one full-tunnel attempt
// in the foreground. Log lines and one statistics line per second go to standard output;
// SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or closing the console on Windows) disconnects and
// restores the network configuration.
#ifdef _WIN32
#include "common/win32.h"
#else
#include <signal.h>
#endif

#include <atomic>
#include <cstdio>
#include <stop_token>
#include <thread>

#include "client/stats.h"
#include "client/tunnel.h"
#include "command.h"
#include "platform.h"
#include "zr/settings.h"

namespace cli {
namespace {

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string rate(double bps) { return client::formatBytes(static_cast<std::uint64_t>(bps)) + "/s"; }

#ifdef _WIN32
std::stop_source* consoleCancel = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  if (consoleCancel != nullptr) consoleCancel->request_stop();
  return TRUE;
}
#endif

int run(const GlobalOptions& opts, const std::vector<std::string>& args) {
  std::string key, node, transport = opts.transport;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--node" && i + 1 < args.size()) node = args[++i];
    else if (args[i] == "--transport" && i + 1 < args.size()) transport = args[++i];
    else if (key.empty() && !args[i].starts_with("--")) key = args[i];
    else return fail("usage: ostrell-cli connect <connection key> [--node ID] [--transport T]");
  }
  if (key.empty()) return fail("usage: ostrell-cli connect <connection key> [--node ID] [--transport T]");

  std::stop_source cancel;
  std::atomic<bool> finished{false};
#ifdef _WIN32
  // The console's events come on a thread of the system's own.
  consoleCancel = &cancel;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  installTunnelAdapter();
  std::thread watcher;
#else
  // Blocked before any thread starts, so only the watcher below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  installTunnelAdapter();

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

  client::Options o;
  o.ConnectionString = key;
  o.AdapterName = "ZR";
  o.PreferredNodeID = node;
  o.DeviceID = deviceID(opts);
  o.ClientVersion = std::string(zr::kClientVersion);
  o.TransportPreference = transport;
  // The application's default routing settings.
  o.UseServerRouting = true;
  o.ClientDirectCoreEnabled = true;
  o.ClientDirectTCPEnabled = true;
  o.TorrentBypassEnabled = true;
  o.SplitTunnelMode = "all";
  o.Event = printLine;
  o.Stats = [](const client::Stats& s) {
    printLine(fmt::format("stats: up {} ({}) down {} ({})", client::formatBytes(s.UploadedBytes), rate(s.UploadBps),
                          client::formatBytes(s.DownloadedBytes), rate(s.DownloadBps)));
  };

  auto st = client::RunWithOptions(cancel.get_token(), o);
  finished = true;
  if (watcher.joinable()) watcher.join();
#ifdef _WIN32
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  consoleCancel = nullptr;
#endif
  if (!st) return fail(st.error().message());
  return 0;
}

const Command reg("connect", "connect <connection key> [--node ID] [--transport T]   run the full tunnel until interrupted",
                  run);

}  // namespace
}  // namespace cli
