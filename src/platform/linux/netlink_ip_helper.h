// src/platform/linux/netlink_ip_helper.h
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "wintunnel/ip_helper.h"

struct nl_sock;

namespace platform::linuxos {

struct NetlinkOptions {
  // Where the system-wide DNS servers are read when systemd-resolved does not run.
  std::string resolvConf = "/etc/resolv.conf";
  // Without systemd-resolved, put a tunnel's DNS servers into resolvConf (and back).
  bool manageResolvConf = false;
};

// The IpHelper on rtnetlink (libnl-route-3) for the main routing table, per-interface DNS
// through systemd-resolved. It works on the network namespace of the thread that made it.
class NetlinkIpHelper : public wintunnel::IpHelper {
 public:
  static common::Result<std::unique_ptr<NetlinkIpHelper>> Create(NetlinkOptions opts = {});
  ~NetlinkIpHelper() override;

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
  NetlinkIpHelper(nl_sock* sock, NetlinkOptions opts) : sock_(sock), opts_(std::move(opts)) {}
  common::Result<std::string> linkName(wintunnel::Luid luid);

  std::mutex mu_;  // one netlink socket, one request at a time
  nl_sock* sock_;
  NetlinkOptions opts_;
};

// The nameservers of a resolv.conf file, in order.
common::Result<std::vector<wintunnel::IpAddress>> readResolvConf(const std::string& path);

}  // namespace platform::linuxos
