// src/wintunnel/ip_helper.h
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "wintunnel/ip_address.h"

namespace wintunnel {

// The interface identity: the Windows LUID, the ifindex on Linux.
using Luid = std::uint64_t;

// Address families as Windows numbers them; messages print these numbers.
enum class Family : int { IPv4 = 2, IPv6 = 23 };

// Interface types of GetIfEntry2 that the module cares about.
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;

// One row of the forwarding table. An empty or unspecified next hop means on-link.
struct ForwardRow {
  Luid luid = 0;
  IpPrefix destination;
  IpAddress nextHop;
  std::uint32_t metric = 0;
};

// The part of an IP interface entry the module reads and writes.
struct IpInterfaceEntry {
  std::uint32_t mtu = 0;
  // What Windows adds to every route's metric on the interface; read only, 0 where the
  // platform has no such thing.
  std::uint32_t metric = 0;
};

// The operating system's IP configuration, shaped after the Windows IP Helper calls.
class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // GetIpForwardTable2 for one family, in table order.
  virtual common::Result<std::vector<ForwardRow>> forwardTable(Family family) = 0;
  // CreateIpForwardEntry2; fails when the same route (interface, destination, next hop)
  // already exists.
  virtual common::Status createForwardEntry(const ForwardRow& row) = 0;
  // DeleteIpForwardEntry2: the route matching interface, destination and next hop.
  virtual common::Status deleteForwardEntry(const ForwardRow& row) = 0;
  // Replaces every unicast address of the interface with these.
  virtual common::Status replaceUnicastAddresses(Luid luid,
                                                 const std::vector<IpPrefix>& addresses) = 0;
  // GetIpInterfaceEntry / SetIpInterfaceEntry.
  virtual common::Result<IpInterfaceEntry> getIpInterfaceEntry(Luid luid, Family family) = 0;
  virtual common::Status setIpInterfaceEntry(Luid luid, Family family,
                                             const IpInterfaceEntry& entry) = 0;
  // GetIfEntry2's interface type.
  virtual common::Result<std::uint32_t> interfaceType(Luid luid) = 0;
  // The DNS servers the interface uses (GetAdaptersAddresses).
  virtual common::Result<std::vector<IpAddress>> dnsServers(Luid luid) = 0;
  // SetInterfaceDnsSettings for IPv4 servers, without search domains.
  virtual common::Status setDnsServers(Luid luid, const std::vector<IpAddress>& servers) = 0;
  // Whether this process may change the network configuration.
  virtual bool processElevated() = 0;
};

}  // namespace wintunnel
