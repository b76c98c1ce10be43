// What the proxy-mode run hands the local proxy: the routing lists and the stack's DNS servers.
#include <gtest/gtest.h>

#include "client/proxy_run.h"

namespace {

TEST(ProxyRun, SessionDNSServersKeepIPv4InOrder) {
  const auto dns = client::sessionDNSServers({" 10.77.0.1 ", "2001:db8::53", "resolver.example", "::ffff:192.0.2.53", ""});
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].to_string(), "10.77.0.1");
  EXPECT_EQ(dns[1].to_string(), "192.0.2.53") << "a mapped address counts as IPv4";
}

TEST(ProxyRun, RoutingListsOnlyWithAllThreeSwitches) {
  zr::RoutingPolicy p;
  p.DirectDomains = {"a.test"};
  p.ProxyDomains = {"p.test"};
  p.DirectIPs = {"192.0.2.0/24", " 192.0.2.0/24"};
  p.Rules = {{"", {"r1.test", "r2.test"}, {"198.51.100.9"}, "", " DIRECT"}, {"", {"blocked.test"}, {"1.1.1.1"}, "", "block"}};
  for (int off = -1; off < 3; ++off) {
    client::Options o;
    o.UseServerRouting = off != 0;
    o.ClientDirectCoreEnabled = off != 1;
    o.ClientDirectTCPEnabled = off != 2;
    const auto l = client::proxyRoutingLists(o, p);
    if (off >= 0) {
      EXPECT_TRUE(l.directDomains.empty() && l.proxiedDomains.empty() && l.directAddresses.empty()) << off;
      continue;
    }
    EXPECT_EQ(l.directDomains, (std::vector<std::string>{"a.test", "r1.test", "r2.test"}));
    EXPECT_EQ(l.proxiedDomains, std::vector<std::string>{"p.test"});
    EXPECT_EQ(l.directAddresses, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.9"}));
  }
}

}  // namespace
