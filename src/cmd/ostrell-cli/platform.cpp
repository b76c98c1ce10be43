// The ports of this machine for the application object.
#include "platform.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "authority/settings.h"
#include "client/tunnel.h"
#include "wintunnel/network.h"
#ifdef __linux__
#include <unistd.h>

#include <iostream>

#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/sock_diag_flows.h"
#include "platform/linux/systemd_services.h"
#include "platform/linux/tun_device.h"
#include "platform/linux/unix_pipe.h"
#endif
#ifdef _WIN32
#include "platform/windows/install.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/service_control.h"
#endif

namespace cli {

namespace {

// The first caller decides whether the helper may rewrite resolv.conf.
void installIpHelper([[maybe_unused]] bool manageResolvConf) {
#ifdef _WIN32
  // The IP Helper, the Wintun check and the adapter factory come as one.
  static std::once_flag once;
  std::call_once(once, [] { platform::windows::InstallTunnelPorts(); });
#endif
#ifdef __linux__
  static std::once_flag once;
  std::call_once(once, [manageResolvConf] {
    platform::linuxos::NetlinkOptions o;
    // A tunnel of ours that died without cleaning up left its DNS behind.
    if (manageResolvConf && ::geteuid() == 0) {
      if (auto restored = platform::linuxos::restoreStaleResolvConf(o.resolvConf); !restored) {
        std::cerr << "ostrell: resolv.conf: " << restored.error().message() << std::endl;
      } else if (!restored->empty()) {
        std::cerr << "ostrell: " << o.resolvConf << " restored: the tunnel interface " << *restored
                  << " that set it is gone" << std::endl;
      }
    }
    // Without rtnetlink the Wi-Fi and administrator checks answer false.
    o.manageResolvConf = manageResolvConf;
    if (auto helper = platform::linuxos::NetlinkIpHelper::Create(o)) {
      wintunnel::InstallIpHelper(std::shared_ptr<wintunnel::IpHelper>(std::move(*helper)));
    }
  });
#endif
}

}  // namespace

app::Ports desktopPorts() {
  app::Ports ports;
  installIpHelper(false);
#ifdef __linux__
  ports.services = std::make_shared<platform::linuxos::SystemdServiceControl>();
  ports.isAdministrator = [] { return wintunnel::IsAdministrator(); };
  ports.onWiFi = [] { return wintunnel::OnWiFi(); };
  // OSTRELL_SERVICE_SOCKET points a test at a service of its own.
  const char* sock = std::getenv("OSTRELL_SERVICE_SOCKET");
  ports.serviceDialer = platform::linuxos::unixPipeDialer(sock && *sock ? sock : platform::linuxos::kServicePipePath);
  ports.serviceManager = std::make_shared<platform::linuxos::SystemdServiceManager>();
#endif
#ifdef _WIN32
  ports.services = std::make_shared<platform::windows::ScmServiceControl>();
  ports.isAdministrator = [] { return wintunnel::IsAdministrator(); };
  ports.onWiFi = [] { return wintunnel::OnWiFi(); };
  ports.serviceDialer = platform::windows::namedPipeDialer();
  ports.serviceManager = std::make_shared<platform::windows::ScmServiceManager>();
#endif
  return ports;
}

void applyManifestOverrides() {
  auto settings = authority::currentSettings();
  if (const char* url = std::getenv("OSTRELL_MANIFEST_URL"); url && *url) settings.manifestURL = url;
  if (const char* key = std::getenv("OSTRELL_MANIFEST_KEY"); key && *key) settings.publicKey = key;
  authority::setSettings(settings);
}

void installTunnelAdapter() {
  installIpHelper(true);
#ifdef __linux__
  client::InstallAdapterFactory(
      [](const std::string& name, int mtu) -> common::Result<std::unique_ptr<client::PacketDevice>> {
        auto dev = platform::linuxos::TunDevice::Create(name, mtu);
        if (!dev) return std::move(dev).error();
        return std::unique_ptr<client::PacketDevice>(std::move(*dev));
      });
  platform::linuxos::InstallSockDiagFlowMonitorFactory();
#endif
}

}  // namespace cli
