// The ports of this machine for the application object.
#include "platform.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/build_settings.h"
#include "authority/settings.h"
#include "client/firewall.h"
#include "client/tunnel.h"
#include "svcipc/remote.h"
#include "wintunnel/network.h"
#ifdef __linux__
#include <unistd.h>

#include <iostream>

#include "platform/linux/desktop_session.h"
#include "platform/linux/gsettings_proxy_store.h"
#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/nft_firewall.h"
#include "platform/linux/package_install.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/sock_diag_flows.h"
#include "platform/linux/systemd_services.h"
#include "platform/linux/tun_device.h"
#include "platform/linux/unix_pipe.h"
#endif
#ifdef _WIN32
#include <iostream>

#include "common/win32.h"
#include "platform/windows/desktop_apps.h"
#include "platform/windows/desktop_integration.h"
#include "platform/windows/install.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/proxy_settings.h"
#include "platform/windows/service_control.h"
#include "platform/windows/wfp_firewall.h"
#endif

namespace cli {

namespace {

// OSTRELL_TEST_KILL_BEFORE_STEP=N: the process kills itself (SIGKILL, no clean-up at all)
// just before its N-th change of the proxy settings (a write, a delete or the change
// notification), so that tests can cut a run short at every step of a change or a restore.
class KillingStore : public sysproxy::SettingsStore {
 public:
  KillingStore(std::unique_ptr<sysproxy::SettingsStore> inner, std::shared_ptr<std::atomic<int>> left)
      : inner_(std::move(inner)), left_(std::move(left)) {}
  common::Result<std::optional<sysproxy::Value>> get(std::string_view n) override { return inner_->get(n); }
  common::Status set(std::string_view n, const sysproxy::Value& v) override {
    step();
    return inner_->set(n, v);
  }
  common::Status del(std::string_view n) override {
    step();
    return inner_->del(n);
  }
  common::Status notify() override {
    step();
    return inner_->notify();
  }

 private:
  void step() {
    if (left_->fetch_sub(1) == 1) {
#ifdef _WIN32
      ::TerminateProcess(::GetCurrentProcess(), 137);
#else
      ::raise(SIGKILL);
#endif
    }
  }
  std::unique_ptr<sysproxy::SettingsStore> inner_;
  std::shared_ptr<std::atomic<int>> left_;
};

sysproxy::StoreOpener withTestKill(sysproxy::StoreOpener open) {
  const char* n = std::getenv("OSTRELL_TEST_KILL_BEFORE_STEP");
  if (n == nullptr || *n == '\0') return open;
  auto left = std::make_shared<std::atomic<int>>(std::atoi(n));
  return [open = std::move(open), left]() -> common::Result<std::unique_ptr<sysproxy::SettingsStore>> {
    auto st = open();
    if (!st) return st;
    return std::unique_ptr<sysproxy::SettingsStore>(std::make_unique<KillingStore>(std::move(*st), left));
  };
}

// A helper that may rewrite resolv.conf replaces one that may not, whoever asked first.
void installIpHelper([[maybe_unused]] bool manageResolvConf) {
#ifdef _WIN32
  // The IP Helper, the Wintun check and the adapter factory come as one.
  static std::once_flag once;
  std::call_once(once, [] { platform::windows::InstallTunnelPorts(); });
#endif
#ifdef __linux__
  static std::mutex mu;
  static int installed = -1;  // none yet; 0: plain; 1: managing resolv.conf
  std::lock_guard lock(mu);
  if (installed >= (manageResolvConf ? 1 : 0)) return;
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
  installed = manageResolvConf ? 1 : 0;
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
  ports.systemProxy = sysproxy::SystemSettings(withTestKill(platform::linuxos::gsettingsProxyStore()));
  ports.logonEntry = platform::linuxos::xdgLogonEntry(platform::linuxos::currentExecutable());
  ports.instanceRunning = [] { return platform::linuxos::instanceRunning(); };
  ports.launchInstaller = [](const std::string& path) {
    return platform::linuxos::installPackageWithPolkit(path, std::string(app::kDownloadPageURL));
  };
#endif
#ifdef _WIN32
  ports.services = std::make_shared<platform::windows::ScmServiceControl>();
  ports.systemProxy = sysproxy::SystemSettings(withTestKill(platform::windows::registryProxyStore()));
  ports.logonEntry = platform::windows::runOnceLogonEntry(platform::windows::currentExecutable());
  // A marker that cannot be asked about counts as held: the restore is that instance's.
  ports.instanceRunning = [] {
    auto running = platform::windows::appRunningElsewhere();
    return !running || *running;
  };
  ports.uninstallEntries = [] { return platform::windows::readUninstallEntries(); };
  ports.launchInstaller = [](const std::string& path) { return platform::windows::shellExecuteElevated(path, "/S"); };
  ports.isAdministrator = [] { return wintunnel::IsAdministrator(); };
  ports.onWiFi = [] { return wintunnel::OnWiFi(); };
  ports.serviceDialer = platform::windows::namedPipeDialer();
  ports.serviceManager = std::make_shared<platform::windows::ScmServiceManager>();
#endif
  // A one-shot command quits by returning once the method has answered.
  ports.quit = [] {};
  return ports;
}

void applyManifestOverrides() {
  auto settings = authority::currentSettings();
  if (const char* url = std::getenv("OSTRELL_MANIFEST_URL"); url && *url) settings.manifestURL = url;
  if (const char* key = std::getenv("OSTRELL_MANIFEST_KEY"); key && *key) settings.publicKey = key;
  authority::setSettings(settings);
}

void installTunnelAdapter([[maybe_unused]] bool killSwitchSeries) {
  installIpHelper(true);
#ifdef _WIN32
  auto wfp = std::make_shared<platform::windows::WfpFirewall>();
  client::InstallFirewall(wfp);
  // The service's rules are its own.
  if (wintunnel::IsAdministrator() && !svcipc::Ping(platform::windows::namedPipeDialer()).ok()) {
    if (const std::string line = client::recoverFirewall(*wfp, killSwitchSeries); !line.empty()) {
      std::cerr << "ostrell: " << line << std::endl;
    }
  }
#endif
#ifdef __linux__
  client::InstallAdapterFactory(
      [](const std::string& name, int mtu) -> common::Result<std::unique_ptr<client::PacketDevice>> {
        auto dev = platform::linuxos::TunDevice::Create(name, mtu);
        if (!dev) return std::move(dev).error();
        return std::unique_ptr<client::PacketDevice>(std::move(*dev));
      });
  platform::linuxos::InstallSockDiagFlowMonitorFactory();
  if (::geteuid() != 0) return;
  auto firewall = std::make_shared<platform::linuxos::NftFirewall>();
  client::InstallFirewall(firewall);
  const char* sock = std::getenv("OSTRELL_SERVICE_SOCKET");
  const bool serviceRuns =
      svcipc::Ping(platform::linuxos::unixPipeDialer(sock && *sock ? sock : platform::linuxos::kServicePipePath)).ok();
  if (!serviceRuns) {
    if (const std::string line = client::recoverFirewall(*firewall, killSwitchSeries); !line.empty()) {
      std::cerr << "ostrell: " << line << std::endl;
    }
  }
#endif
}

}  // namespace cli
