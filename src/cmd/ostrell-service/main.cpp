// ostrell-service: runs the full tunnel for desktop clients that may not configure the
// network themselves, over the service socket.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/tunnel.h"
#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/sock_diag_flows.h"
#include "platform/linux/tun_device.h"
#include "platform/linux/unix_pipe.h"
#include "svcipc/redact.h"
#include "tunnel_service.h"
#include "wintunnel/network.h"

namespace {

void installPlatform() {
  platform::linuxos::NetlinkOptions o;
  o.manageResolvConf = true;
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
}

int usage() {
  std::fprintf(stderr, "usage: ostrell-service [--socket PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = platform::linuxos::kServicePipePath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage();
    }
  }

  // Signals are taken by one thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  installPlatform();
  std::mutex logMu;
  const auto logLine = [&logMu](std::string_view line) {
    std::lock_guard lock(logMu);
    std::cerr << svcipc::redactKeys(line) << std::endl;
  };

  auto listener = platform::linuxos::UnixPipeListener::Listen(path);
  if (!listener) {
    logLine("ostrell-service: " + listener.error().message());
    return 1;
  }
  service::TunnelService svc(client::RunWithOptions, logLine);

  std::thread signals([&sigs, &listener, &logLine] {
    int sig = 0;
    sigwait(&sigs, &sig);
    logLine(std::string("ostrell-service: stopping on ") + strsignal(sig));
    (*listener)->Close();
  });
  std::cout << "LISTENING " << path << std::endl;
  logLine("ostrell-service: listening on " + path);
  for (;;) {
    auto conn = (*listener)->Accept();
    if (!conn) break;
    svc.Accept(std::move(*conn));
  }
  svc.Shutdown();
  signals.join();
  return 0;
}
