// src/platform/fake/fake_ip_helper.h
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wintunnel/ip_helper.h"

namespace platform::fake {

// An in-memory forwarding table and interface list that behaves like the IP Helper:
// creating a route that exists fails, deleting one that does not fails, and faults can be
// set per interface, family or prefix.
class FakeIpHelper : public wintunnel::IpHelper {
 public:
  struct Interface {
    std::uint32_t type = wintunnel::kIfTypeEthernet;
    std::uint32_t mtu[2] = {1500, 1500};      // IPv4, IPv6
    std::uint32_t mtuLimit[2] = {0, 0};       // silently clamped to this when set
    std::uint32_t metric = 0;                 // the interface metric (IPv4)
    bool failRead[2] = {false, false};
    bool refuseIPv6Routes = false;
    std::vector<wintunnel::IpPrefix> addresses;
    std::vector<wintunnel::IpAddress> dns;
    bool dnsUnreadable = false;
    bool dnsUnsupported = false;
  };

  // Adds or replaces an interface.
  void setInterface(wintunnel::Luid luid, Interface iface);
  Interface& interface(wintunnel::Luid luid);  // must exist
  // Inserts a row directly (the system's own routes, such as the default route).
  void addSystemRoute(wintunnel::ForwardRow row);
  void failCreate(const wintunnel::IpPrefix& prefix);
  void setElevated(bool on);

  std::vector<wintunnel::ForwardRow> routes() const;
  // Every create and delete that changed the table, as "add <prefix> if=<luid> via <hop>".
  std::vector<std::string> journal() const;

  common::Result<std::vector<wintunnel::ForwardRow>> forwardTable(wintunnel::Family f) override;
  common::Status createForwardEntry(const wintunnel::ForwardRow& row) override;
  common::Status deleteForwardEntry(const wintunnel::ForwardRow& row) override;
  common::Status replaceUnicastAddresses(wintunnel::Luid luid,
                                         const std::vector<wintunnel::IpPrefix>& addrs) override;
  common::Result<wintunnel::IpInterfaceEntry> getIpInterfaceEntry(wintunnel::Luid luid,
                                                                  wintunnel::Family f) override;
  common::Status setIpInterfaceEntry(wintunnel::Luid luid, wintunnel::Family f,
                                     const wintunnel::IpInterfaceEntry& entry) override;
  common::Result<std::uint32_t> interfaceType(wintunnel::Luid luid) override;
  common::Result<std::vector<wintunnel::IpAddress>> dnsServers(wintunnel::Luid luid) override;
  common::Status setDnsServers(wintunnel::Luid luid,
                               const std::vector<wintunnel::IpAddress>& servers) override;
  bool processElevated() override;

 private:
  mutable std::mutex mu_;
  std::map<wintunnel::Luid, Interface> ifaces_;
  std::vector<wintunnel::ForwardRow> routes_;
  std::set<wintunnel::IpPrefix> failCreate_;
  std::vector<std::string> journal_;
  bool elevated_ = false;
};

}  // namespace platform::fake
