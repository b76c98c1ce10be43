// src/platform/windows/wfp_firewall.h
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/firewall.h"
#include "wintunnel/ip_address.h"

namespace platform::windows {

// The layers our filters sit at: who may connect out, and who may be accepted.
enum class WfpLayer { ConnectV4, ConnectV6, AcceptV4, AcceptV6 };

// One filter of the plan: at a layer, permit or block what matches, at a weight in our
// sublayer (the highest matching weight decides there).
struct WfpFilterSpec {
  enum class Match { All, Loopback, Interface, RemoteAddress, RemotePrefix, UdpRemotePort, Icmpv6 };
  WfpLayer layer = WfpLayer::ConnectV4;
  bool permit = false;
  std::uint8_t weight = 0;
  Match match = Match::All;
  std::uint64_t luid = 0;              // Interface
  wintunnel::IpAddress address;        // RemoteAddress, RemotePrefix
  int prefixLength = 0;                // RemotePrefix
  std::uint16_t port = 0;              // UdpRemotePort
  std::string name;
};

// The filters that make rules on a machine whose tunnel interface has tunnelLuid.
std::vector<WfpFilterSpec> wfpFilterPlan(const client::FirewallRules& rules, std::uint64_t tunnelLuid);

// The kill switch's firewall on the Windows Filtering Platform: our own provider and sublayer,
// persistent filters at the ALE connect and receive-accept layers (IPv4 and IPv6), replaced in
// one transaction; they stay in force when the process dies and across a restart.
class WfpFirewall : public client::Firewall {
 public:
  common::Status Block(const client::FirewallRules& rules) override;
  common::Status Remove() override;
  common::Result<bool> Present() override;
};

}  // namespace platform::windows
