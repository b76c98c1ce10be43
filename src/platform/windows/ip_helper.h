// src/platform/windows/ip_helper.h
#pragma once

#include "wintunnel/ip_helper.h"

namespace platform::windows {

// The IP Helper API itself: forward table, unicast addresses, IP interface entries, the
// interface type, the DNS servers of an adapter and the process token's elevation.
class WinIpHelper : public wintunnel::IpHelper {
 public:
  common::Result<std::vector<wintunnel::ForwardRow>> forwardTable(wintunnel::Family family) override;
  common::Status createForwardEntry(const wintunnel::ForwardRow& row) override;
  common::Status deleteForwardEntry(const wintunnel::ForwardRow& row) override;
  common::Status replaceUnicastAddresses(wintunnel::Luid luid,
                                         const std::vector<wintunnel::IpPrefix>& addresses) override;
  common::Result<wintunnel::IpInterfaceEntry> getIpInterfaceEntry(wintunnel::Luid luid,
                                                                  wintunnel::Family family) override;
  common::Status setIpInterfaceEntry(wintunnel::Luid luid, wintunnel::Family family,
                                     const wintunnel::IpInterfaceEntry& entry) override;
  common::Result<std::uint32_t> interfaceType(wintunnel::Luid luid) override;
  common::Result<std::vector<wintunnel::IpAddress>> dnsServers(wintunnel::Luid luid) override;
  common::Status setDnsServers(wintunnel::Luid luid,
                               const std::vector<wintunnel::IpAddress>& servers) override;
  bool processElevated() override;
};

// Whether the process token is elevated (false when it cannot be opened for query).
bool processTokenElevated();

// The adapters the system lists (GetAdaptersAddresses): LUID, friendly name and DNS servers.
struct AdapterInfo {
  wintunnel::Luid luid = 0;
  std::string name;
  std::vector<wintunnel::IpAddress> dnsServers;
};
common::Result<std::vector<AdapterInfo>> listAdapters();

}  // namespace platform::windows
