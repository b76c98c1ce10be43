// ostrell-cli netcfg-selftest: configures a TUN in a scratch network namespace the way a
// full-tunnel session does, prints the routing table, and removes everything again.
#ifdef __linux__
#include <cstdio>
#include <memory>

#include "command.h"
#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/netns.h"
#include "platform/linux/tun_device.h"
#include "wintunnel/network.h"

namespace cli {
namespace {

using wintunnel::IpAddress;

// Runs one pass of tunnel network setup and teardown inside a lab namespace, so the host's own
// routes are not the ones being changed. The command first checks for root and for the tunnel
// driver, then builds the lab and does the rest in a lambda executed in the lab's client
// namespace. There it creates a helper and a TUN, installs the helper for the process, configures
// the interface, prints the routes, cleans up and prints them again. The lambda returns nothing,
// so it reports failure through a captured status.
void printRoutes(const platform::linuxos::NetNamespace& ns, const char* when) {
  std::printf("routes %s:\n", when);
  for (const char* family : {"-4", "-6"}) {
    auto out = ns.ip({family, "route", "show", "table", "main"});
    // A failed query prints its error text in place of the table, and the loop still goes on to
    // the other address family.
    std::printf("%s", out ? out->c_str() : (out.error().message() + "\n").c_str());
  }
}

int run(const GlobalOptions&, const std::vector<std::string>& args) {
  if (!args.empty()) return fail("usage: ostrell-cli netcfg-selftest");
  {
    // This helper serves only the privilege check; the enclosing block destroys it before the lab
    // is built.
    auto probe = platform::linuxos::NetlinkIpHelper::Create();
    if (!probe) return fail("netcfg-selftest: " + probe.error().message());
    if (!(*probe)->processElevated()) return fail("netcfg-selftest: needs root (CAP_NET_ADMIN)");
  }
  if (auto st = wintunnel::CheckWintunDLL(); !st) return fail("netcfg-selftest: " + st.error().message());

  auto lab = platform::linuxos::LabNetwork::Create("ostrell-selftest");
  if (!lab) return fail("netcfg-selftest: " + lab.error().message());
  auto& ns = (*lab)->client();
  // Carries a failure out of the lambda, whereas entered covers only the running of the lambda
  // itself.
  int status = 0;
  auto entered = ns.run([&] {
    // A netlink socket belongs to the network namespace it was opened in, so the helper that does
    // the work is created here and not taken from the probe above.
    auto helper = platform::linuxos::NetlinkIpHelper::Create();
    if (!helper) {
      status = fail("netcfg-selftest: " + helper.error().message());
      return;
    }
    auto tun = platform::linuxos::TunDevice::Create("zr0", 1400);
    if (!tun) {
      status = fail("netcfg-selftest: " + tun.error().message());
      return;
    }
    const auto luid = (*tun)->LUID();
    std::printf("namespace %s: physical %s via %s, tunnel zr0 (ifindex %llu)\n",
                ns.name().c_str(), platform::linuxos::LabNetwork::kPhysIf,
                platform::linuxos::LabNetwork::kGateway, static_cast<unsigned long long>(luid));
    wintunnel::InstallIpHelper(std::shared_ptr<wintunnel::IpHelper>(std::move(*helper)));

    // The tunnel's DNS servers are left out: systemd-resolved, where it runs, lives
    // outside this namespace and would apply them to a host link with the same ifindex.
    auto st = wintunnel::ConfigureInterface(luid, *IpAddress::parse("10.77.0.2"), 1400,
                                            *IpAddress::parse("198.51.100.10"), "",
                                            {"203.0.113.0/24", "10.1.2.3/8"}, {}, IpAddress());
    // A failed configuration does not return early: the cleanup below must still undo whatever
    // part of it was applied.
    if (!st) {
      status = fail("netcfg-selftest: configure: " + st.error().message());
    } else {
      auto d = wintunnel::DefaultRoutePath();
      std::printf("default route: ifindex %llu via %s\n", static_cast<unsigned long long>(d.luid),
                  d.gateway.c_str());
      auto captured = wintunnel::CaptureDNSServersIntoTunnel(luid, *IpAddress::parse("10.77.0.2"), {});
      std::printf("DNS servers captured into the tunnel: %zu\n", captured.size());
      printRoutes(ns, "after ConfigureInterface");
    }
    // Cleanup comes while the device is open and the helper still installed; the helper is removed
    // only afterwards, and the last listing shows what remains.
    wintunnel::CleanupInterface(luid);
    (void)(*tun)->Close();
    wintunnel::InstallIpHelper(nullptr);
    printRoutes(ns, "after CleanupInterface and closing the tunnel");
  });
  if (!entered) return fail("netcfg-selftest: " + entered.error().message());
  // Destroys the lab before the closing message, which is printed only when status stayed 0.
  lab->reset();
  if (status == 0) std::printf("namespaces removed\n");
  return status;
}

const Command reg("netcfg-selftest",
                  "netcfg-selftest            (root) configure a TUN in a scratch namespace and "
                  "print its routes",
                  run);

}  // namespace
}  // namespace cli
#endif  // __linux__
