// The kill switch's filters on Windows, decided as the filter engine decides inside one
// sublayer (the matching filter of the highest weight wins). Wine has no filtering platform,
// so the plan is judged here and the filters themselves wait for a real Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/windows/wfp_firewall.h"

namespace {

using platform::windows::WfpFilterSpec;
using platform::windows::WfpLayer;
using wintunnel::IpAddress;

struct Packet {
  WfpLayer layer;
  std::uint64_t luid;  // the interface it uses
  std::string remote;
  bool udp = false;
  std::uint16_t port = 0;
  bool icmpv6 = false;
  bool loopback = false;
};

bool inPrefix(const IpAddress& a, const IpAddress& net, int len) {
  for (int bit = 0; bit < len; ++bit) {
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((a.data()[byte] >> shift) & 1) != ((net.data()[byte] >> shift) & 1)) return false;
  }
  return true;
}

bool matches(const WfpFilterSpec& f, const Packet& p) {
  const IpAddress remote = *IpAddress::parse(p.remote);
  const IpAddress r = remote.isV4() ? remote.to4() : remote;
  switch (f.match) {
    case WfpFilterSpec::Match::All: return true;
    case WfpFilterSpec::Match::Loopback: return p.loopback;
    case WfpFilterSpec::Match::Interface: return p.luid == f.luid;
    case WfpFilterSpec::Match::RemoteAddress: return r == f.address;
    case WfpFilterSpec::Match::RemotePrefix: return r.size() == f.address.size() && inPrefix(r, f.address, f.prefixLength);
    case WfpFilterSpec::Match::UdpRemotePort: return p.udp && p.port == f.port;
    case WfpFilterSpec::Match::Icmpv6: return p.icmpv6;
  }
  return false;
}

bool permitted(const std::vector<WfpFilterSpec>& plan, const Packet& p) {
  const WfpFilterSpec* best = nullptr;
  for (const auto& f : plan) {
    if (f.layer != p.layer || !matches(f, p)) continue;
    if (best == nullptr || f.weight > best->weight || (f.weight == best->weight && !f.permit)) best = &f;
  }
  return best == nullptr || best->permit;
}

TEST(WfpPlan, OnlyTheTunnelTheProviderAndTheLinkGetThrough) {
  constexpr std::uint64_t kTunnel = 0x1234, kPhysical = 0x99;
  const client::FirewallRules rules{.tunnelInterface = "ZR",
                                    .peers = {*IpAddress::parse("203.0.113.1"), *IpAddress::parse("2001:db8::7")}};
  struct Case {
    Packet p;
    bool lan;
    bool want;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {{WfpLayer::ConnectV4, kPhysical, "203.0.113.1", true, 443}, false, true, "to the node"},
           {{WfpLayer::ConnectV6, kPhysical, "2001:db8::7"}, false, true, "to the node by IPv6"},
           {{WfpLayer::ConnectV4, kPhysical, "198.51.100.2"}, false, false, "anywhere else"},
           {{WfpLayer::ConnectV6, kPhysical, "2001:db8::1"}, false, false, "anywhere else by IPv6"},
           {{WfpLayer::ConnectV4, kTunnel, "198.51.100.2"}, false, true, "anything through the tunnel"},
           {{WfpLayer::AcceptV4, kTunnel, "10.77.0.1"}, false, true, "accepted from the tunnel"},
           {{WfpLayer::AcceptV4, kPhysical, "203.0.113.1"}, false, false, "the node does not connect in"},
           {{WfpLayer::ConnectV4, 1, "127.0.0.1", false, 0, false, true}, false, true, "loopback"},
           {{WfpLayer::ConnectV4, kPhysical, "255.255.255.255", true, 67}, false, true, "DHCP"},
           {{WfpLayer::ConnectV4, kPhysical, "192.168.1.1", true, 53}, false, false, "DNS to the router"},
           {{WfpLayer::ConnectV4, kPhysical, "192.168.1.1", true, 53}, true, true, "DNS to the router with the LAN"},
           {{WfpLayer::ConnectV4, kPhysical, "198.51.100.2"}, true, false, "the internet with the LAN"},
           {{WfpLayer::ConnectV6, kPhysical, "fe80::1", false, 0, true}, false, true, "neighbour discovery"},
           {{WfpLayer::ConnectV6, kPhysical, "ff02::2", false, 0, true}, false, true, "router solicitation"},
       }) {
    client::FirewallRules r = rules;
    r.allowLAN = c.lan;
    EXPECT_EQ(permitted(platform::windows::wfpFilterPlan(r, kTunnel), c.p), c.want) << c.why;
  }
}

TEST(WfpPlan, EveryLayerStartsBlocked) {
  const auto plan = platform::windows::wfpFilterPlan({}, 0);
  for (WfpLayer l : {WfpLayer::ConnectV4, WfpLayer::ConnectV6, WfpLayer::AcceptV4, WfpLayer::AcceptV6}) {
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [&](const WfpFilterSpec& f) {
      return f.layer == l && !f.permit && f.match == WfpFilterSpec::Match::All && f.weight == 0;
    }));
  }
}

}  // namespace
