// ostrell-service: runs the full tunnel for desktop clients that may not configure the
// network themselves, over the service socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "authority/settings.h"
#include "client/tunnel.h"
#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/nft_firewall.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/sock_diag_flows.h"
#include "platform/linux/tun_device.h"
#include "platform/linux/unix_pipe.h"
#include "svcipc/redact.h"
#include "svcipc/service.h"
#include "wintunnel/network.h"

namespace {

void installPlatform(const std::string& resolvConf) {
  platform::linuxos::NetlinkOptions o;
  o.manageResolvConf = true;
  o.resolvConf = resolvConf;
  // If no helper can be created, none is installed and start-up goes on with the adapter factory
  // and the firewall.
  if (auto helper = platform::linuxos::NetlinkIpHelper::Create(o)) {
    wintunnel::InstallIpHelper(std::shared_ptr<wintunnel::IpHelper>(std::move(*helper)));
  }
  client::InstallAdapterFactory(
      [](const std::string& name, int mtu) -> common::Result<std::unique_ptr<client::PacketDevice>> {
        auto dev = platform::linuxos::TunDevice::Create(name, mtu);
        if (!dev) return std::move(dev).error();
        return std::unique_ptr<client::PacketDevice>(std::move(*dev));
      });
  platform::linuxos::InstallSockDiagFlowMonitorFactory();
  client::InstallFirewall(std::make_shared<platform::linuxos::NftFirewall>());
}

int usage() {
  std::fprintf(stderr,
               "usage: ostrell-service [--socket PATH] [--group NAME] [--control-host HOST]... "
               "[--hold-grace SECONDS] [--resolv-conf PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = platform::linuxos::kServicePipePath;
  std::string group = platform::linuxos::kServiceGroup;
  std::string resolvConf = "/etc/resolv.conf";
  svcipc::ServiceLimits limits;
  // The options are added to a copy of the current settings, which takes effect in one step after
  // the whole command line has been accepted.
  auto trust = authority::currentSettings();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--socket" && hasValue) {
      path = argv[++i];
    } else if (a == "--group" && hasValue) {
      group = argv[++i];
    } else if (a == "--control-host" && hasValue) {
      // A deployment's own control hosts beside the built-in ones.
      trust.builtinHosts.emplace_back(argv[++i]);
    } else if (a == "--hold-grace" && hasValue) {
      char* end = nullptr;
      const long s = std::strtol(argv[++i], &end, 10);
      // The whole text must be a number from 1 to 86400. "90s" leaves end on the "s" and is
      // refused; an empty value parses as 0 and falls below the range.
      if (end == nullptr || *end != '\0' || s < 1 || s > 86400) return usage();
      limits.holdGrace = std::chrono::seconds(s);
    } else if (a == "--resolv-conf" && hasValue) {
      resolvConf = argv[++i];
    } else {
      return usage();
    }
  }
  authority::setSettings(trust);

  // Signals are taken by one thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // New threads inherit this mask, so it has to be set before the first thread starts. A thread
  // without it could receive SIGTERM with the default action, which ends the process before the
  // tunnel is shut down.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a client that has hung up then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::mutex logMu;
  // Shared by main, the signal thread and the service. The lock keeps lines whole, and each one
  // passes through redactKeys before it is printed.
  const auto logLine = [&logMu](std::string_view line) {
    std::lock_guard lock(logMu);
    std::cerr << svcipc::redactKeys(line) << std::endl;
  };

  // A tunnel of ours that died without cleaning up left its DNS behind.
  if (auto restored = platform::linuxos::restoreStaleResolvConf(resolvConf); !restored) {
    logLine("ostrell-service: resolv.conf: " + restored.error().message());
  } else if (!restored->empty()) {
    logLine("ostrell-service: " + resolvConf + " restored: the tunnel interface " + *restored +
            " that set it is gone");
  }
  // Must come before the service is configured below, because installedFirewall() is read there.
  installPlatform(resolvConf);

  auto listener = platform::linuxos::UnixPipeListener::Listen(path);
  if (!listener) {
    logLine("ostrell-service: " + listener.error().message());
    return 1;
  }
  // Printed once the socket is listening; endl flushes it, so a program reading this output
  // through a pipe sees it at once.
  std::cout << "LISTENING " << path << std::endl;
  svcipc::TunnelService svc(svcipc::TunnelService::Config{
      .run = client::RunWithOptions,
      .log = logLine,
      .identify = platform::linuxos::unixPeerIdentity(group),
      .limits = limits,
      .firewall = client::installedFirewall(),
  });

  // The signal thread is joined before the listener and the log go: a detached one could
  // still be closing the listener while main destroys it.
  std::atomic<bool> exiting{false};
  // A real signal closes the listener, which ends the accept loop in main; main then does the
  // shutdown itself.
  std::thread signals([&sigs, &listener, &logLine, &exiting] {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (exiting) return;
    logLine(std::string("ostrell-service: stopping on ") + strsignal(sig));
    (*listener)->Close();
  });
  const auto stopSignals = [&] {
    // Set before the signal is sent, so the thread woken from sigwait sees it and returns without
    // logging a stop or closing the listener.
    exiting = true;
    ::pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  };
  logLine("ostrell-service: listening on " + path + " for root and group " + group);
  // Main stays here for the life of the service, until the listener is closed or fails.
  auto served = svcipc::ServeConnections(svc, [&listener] { return (*listener)->Accept(); }, logLine);
  if (!served) {
    // A listener that truly fails ends the process, so the service manager restarts it.
    logLine("ostrell-service: listener failed: " + served.error().message());
    svc.Shutdown();
    stopSignals();
    return 1;
  }
  // SIGTERM and SIGINT are still blocked here, so a second one cannot cut the clean-up short.
  svc.Shutdown();
  stopSignals();
  return 0;
}
