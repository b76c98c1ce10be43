// The interface configuration algorithms against the in-memory IP Helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/fake/fake_ip_helper.h"
#include "wintunnel/network.h"

namespace {

using platform::fake::FakeIpHelper;
using wintunnel::ForwardRow;
using wintunnel::IpAddress;
using wintunnel::IpPrefix;
using wintunnel::Luid;

// These numbers appear literally as if=7, if=9 and if=42 in the expected table and journal lines,
// so changing one here means changing those strings too.
constexpr Luid kPhys = 7;
constexpr Luid kWifi = 9;
constexpr Luid kTun = 42;

// The parse result is dereferenced unchecked, so pass only literals that are known to parse.
IpAddress ip(const char* s) { return *IpAddress::parse(s); }
IpPrefix prefix(const char* s, int len) { return IpPrefix::masked(ip(s), len); }
// A default-constructed address stands for "not given": no next hop (on-link), no tunnel IPv6, or
// no server address, depending on where it is passed.
const IpAddress kNone;

// Runs a real Network against an in-memory route table, a canned resolver and a captured log.
// Tests act through net, then compare the rows in fake, the recorded routes and the exact log
// lines.
class NetworkTest : public ::testing::Test {
 protected:
  // Loops over cases also call this directly to start again from an untouched table. The fake is
  // created first because Network is constructed on *fake.
  void SetUp() override {
    fake = std::make_unique<FakeIpHelper>();
    net = std::make_unique<wintunnel::Network>(
        *fake,
        [this](const std::string& host) -> common::Result<std::vector<IpAddress>> {
          lookedUp.push_back(host);
          // at() throws for an unknown name, so a host used by a new test must first be added to
          // dnsNames.
          return dnsNames.at(host);
        },
        [this](std::string_view line) { logs.emplace_back(line); });
    // Needed when SetUp runs again within one test: lines and lookups from the previous case would
    // otherwise count towards the next.
    logs.clear();
    lookedUp.clear();
    fake->setInterface(kPhys, {});
    // OnWiFi depends on this type; replacing the interface with a default one makes it answer
    // false.
    fake->setInterface(kWifi, {.type = wintunnel::kIfTypeIeee80211});
    fake->setInterface(kTun, {.type = 53});
    fake->addSystemRoute({kPhys, prefix("192.168.1.0", 24), kNone, 256});
    fake->addSystemRoute({kPhys, prefix("0.0.0.0", 0), ip("192.168.1.1"), 25});
  }

  // The default server is already IPv4, so these defaults need no name lookup.
  common::Status configure(IpAddress server = ip("198.51.100.10"),
                           std::vector<std::string> direct = {},
                           IpAddress tunnelIPv6 = IpAddress(),
                           std::vector<std::string> dns = {}, int mtu = 1400) {
    return net->ConfigureInterface(kTun, ip("10.77.0.2"), mtu, server, "node.example", direct,
                                  dns, tunnelIPv6);
  }

  // The table as "prefix if=<luid> via <hop>" lines, duplicates kept.
  std::multiset<std::string> table() const {
    // A multiset lets a route installed twice show up as two equal lines, which a set would hide.
    // The metric is left out of the line, so comparisons do not check it.
    std::multiset<std::string> out;
    for (const auto& r : fake->routes()) {
      const bool onLink = r.nextHop.empty() || r.nextHop.isUnspecified();
      out.insert(r.destination.toString() + " if=" + std::to_string(r.luid) + " via " +
                 (onLink ? "on-link" : r.nextHop.toString()));
    }
    return out;
  }

  // Works once per SetUp, because it deletes the initial default route and asserts that it was
  // there. A failed assertion returns from this helper only; the calling test goes on.
  void moveDefaultRoute(Luid luid, const char* gateway) {
    ASSERT_TRUE(fake->deleteForwardEntry(
        {kPhys, prefix("0.0.0.0", 0), ip("192.168.1.1"), 25}));
    fake->addSystemRoute({luid, prefix("0.0.0.0", 0), ip(gateway), 25});
  }

  // Declared before net so that it is destroyed after it: members are destroyed in reverse order,
  // and net was built on this object.
  std::unique_ptr<FakeIpHelper> fake;
  std::vector<std::string> logs;
  // Covers three resolver outcomes: a mixed answer with IPv6 listed first, an answer with no IPv4
  // address, and a failed lookup.
  std::map<std::string, common::Result<std::vector<IpAddress>>> dnsNames{
      {"node.example", std::vector<IpAddress>{ip("2001:db8::10"), ip("203.0.113.7")}},
      {"v6only.example", std::vector<IpAddress>{ip("2001:db8::11")}},
      {"broken.example", common::Error("lookup broken.example: no such host")},
  };
  std::vector<std::string> lookedUp;
  std::unique_ptr<wintunnel::Network> net;
};

TEST(RoutePrefix, AcceptsOnlyIPv4AndMasks) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a route
  };
  // Accepted text is trimmed, a bare address becomes a /32, and host bits are cleared: with /31, a
  // last octet of 255 becomes 254.
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3/8", "10.0.0.0/8"},
           {"  192.0.2.9  ", "192.0.2.9/32"},
           {"192.0.2.9/32", "192.0.2.9/32"},
           {"0.0.0.0/0", "0.0.0.0/0"},
           {"1.2.3.4/0", "0.0.0.0/0"},
           {"255.255.255.255/31", "255.255.255.254/31"},
           {"\t10.9.8.7/16\n", "10.9.0.0/16"},
           // Only the plain dotted form: a sign or a leading zero in the length, an IPv6
           // text mapping an IPv4 address, or an octet that is not plain decimal is no route.
           {"1.2.3.4/-0", nullptr},
           {"1.2.3.4/+8", nullptr},
           {"1.2.3.4/08", nullptr},
           {"1.2.3.4/00", nullptr},
           {"1.2.3.4/032", nullptr},
           {"1.2.3.4/ 8", nullptr},
           {"1.2.3.4 /8", nullptr},
           {"1.2.3.4/8/8", nullptr},
           {"::ffff:192.0.2.9", nullptr},
           {"::ffff:192.0.2.9/128", nullptr},
           {"::ffff:c000:209", nullptr},
           {"01.2.3.4", nullptr},
           {"1.2.3.4.5", nullptr},
           {"1.2.3", nullptr},
           {"1..3.4", nullptr},
           {"1.2.3.4.", nullptr},
           {"1.2.3.+4", nullptr},
           {"0x1.2.3.4", nullptr},
           {"1.2.3.4%lo", nullptr},
           {"/8", nullptr},
           {"", nullptr},
           {"   ", nullptr},
           {"example", nullptr},
           {"2001:db8::/32", nullptr},
           {"2001:db8::1", nullptr},
           {"10.0.0.0/33", nullptr},
           {"10.0.0.0/", nullptr},
           {"10.0.0.0/-1", nullptr},
           {"10.0.0.0/8x", nullptr},
           {"300.1.1.1", nullptr},
       }) {
    auto p = wintunnel::routePrefix(c.text);
    if (!c.want) {
      EXPECT_FALSE(p.has_value()) << '"' << c.text << '"';
    } else {
      // Must be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(p.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(p->toString(), c.want) << '"' << c.text << '"';
    }
  }
}

// A server address that is IPv4, plain or mapped, is used directly. Otherwise the host name is
// looked up and its first IPv4 answer is taken, skipping IPv6 ones. The outcome is read from the
// bypass route that was recorded.
TEST_F(NetworkTest, ServerAddressResolution) {
  struct Case {
    IpAddress server;
    const char* host;
    const char* wantRoute;  // the bypass /32, or nullptr when configuration fails
    const char* wantError;
    // Whether the resolver must have been called; an IPv4 server has to be configured without any
    // lookup.
    bool resolves;
  };
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 20};
  for (const auto& c : std::vector<Case>{
           {ip("198.51.100.10"), "node.example", "198.51.100.10/32", nullptr, false},
           {IpAddress::fromBytes(mapped), "node.example", "198.51.100.20/32", nullptr, false},
           {ip("2001:db8::1"), "node.example", "203.0.113.7/32", nullptr, true},
           {kNone, "node.example", "203.0.113.7/32", nullptr, true},
           {kNone, "v6only.example", nullptr, "unable to resolve IPv4 address for v6only.example", true},
           {kNone, "broken.example", nullptr, "lookup broken.example: no such host", true},
       }) {
    SetUp();  // a fresh table per case
    lookedUp.clear();
    auto st = net->ConfigureInterface(kTun, ip("10.77.0.2"), 1400, c.server, c.host, {}, {}, kNone);
    EXPECT_EQ(!lookedUp.empty(), c.resolves) << c.host << " " << c.server.toString();
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // No direct routes are passed, so the server's /32 is the single recorded entry.
    ASSERT_EQ(net->directRoutes().size(), 1u);
    EXPECT_EQ(net->directRoutes()[0].toString(), c.wantRoute);
    net->CleanupInterface(kTun);
  }
}

TEST_F(NetworkTest, InvalidAddressesAndMissingDefaultRoute) {
  auto st = net->ConfigureInterface(kTun, ip("2001:db8::2"), 1400, ip("198.51.100.10"), "", {}, {},
                                   kNone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid tunnel IPv4 2001:db8::2");

  st = configure(ip("198.51.100.10"), {}, ip("10.0.0.1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid tunnel IPv6 10.0.0.1");

  // The row was added with metric 25 but is deleted here with 0, so the fake matches rows without
  // comparing metrics.
  ASSERT_TRUE(fake->deleteForwardEntry({kPhys, prefix("0.0.0.0", 0), ip("192.168.1.1"), 0}));
  st = configure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no IPv4 default route with a gateway");
  // The one journal entry is the deletion above; the three failed configurations added none, and
  // rows seeded by addSystemRoute are not journaled.
  EXPECT_TRUE(fake->journal().size() == 1) << "nothing was installed";
}

TEST_F(NetworkTest, DirectRouteListKeepsOnlyIPv4Routes) {
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"2001:db8::/32", "not-an-address", "10.1.2.3/8"},
                        ip("2001:db8:77::2"), {}, 1400));
  EXPECT_EQ(table(), (std::multiset<std::string>{
                         "192.168.1.0/24 if=7 via on-link",
                         "0.0.0.0/0 if=7 via 192.168.1.1",
                         "198.51.100.10/32 if=7 via 192.168.1.1",
                         "10.0.0.0/8 if=7 via 192.168.1.1",
                         "0.0.0.0/1 if=42 via on-link",
                         "128.0.0.0/1 if=42 via on-link",
                         "::/1 if=42 via on-link",
                         "8000::/1 if=42 via on-link",
                     }));
  auto owner = net->directRouteOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->luid, kPhys);
  EXPECT_EQ(owner->gateway.toString(), "192.168.1.1");
  // The tunnel's IPv4 address is assigned with a /24 and its IPv6 address with a /128.
  EXPECT_EQ(fake->interface(kTun).addresses,
            (std::vector<IpPrefix>{{ip("10.77.0.2"), 24}, {ip("2001:db8:77::2"), 128}}));
}

// With a capture route in place but no bypass yet, packets to the server would match the /1 and be
// sent into the tunnel they are meant to carry.
TEST_F(NetworkTest, BypassRoutesGoInBeforeCaptureRoutes) {
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"203.0.113.0/24"}));
  const auto j = fake->journal();
  // Gives the position of a journal line, or j.size() when it is absent. A missing line would
  // therefore look like a late one, which is why both positions are checked against the size
  // below.
  auto at = [&](const std::string& line) {
    return std::find(j.begin(), j.end(), line) - j.begin();
  };
  const auto lastBypass = at("add 203.0.113.0/24 if=7 via 192.168.1.1");
  const auto firstCapture = at("add 0.0.0.0/1 if=42 via on-link");
  ASSERT_LT(lastBypass, static_cast<long>(j.size()));
  ASSERT_LT(firstCapture, static_cast<long>(j.size()));
  // Also fails if the server route is missing, since its position would then be j.size().
  EXPECT_LT(at("add 198.51.100.10/32 if=7 via 192.168.1.1"), lastBypass);
  EXPECT_LT(lastBypass, firstCapture);
}

TEST_F(NetworkTest, FailedBypassAddRemovesThatStepsRoutes) {
  fake->failCreate(prefix("10.0.0.0", 8));
  auto st = configure(ip("198.51.100.10"), {"203.0.113.0/24", "10.0.0.0/8"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add direct host route 10.0.0.0/8: The parameter is incorrect.");
  EXPECT_EQ(table(), (std::multiset<std::string>{"192.168.1.0/24 if=7 via on-link",
                                                 "0.0.0.0/0 if=7 via 192.168.1.1"}));
  EXPECT_TRUE(net->directRoutes().empty());
}

TEST_F(NetworkTest, ConfiguringAHeldAdapterTwice) {
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"203.0.113.0/24"}));
  // This route is not in the configured list, so the second configuration must drop it. It is the
  // "1" in the expected log line.
  ASSERT_TRUE(net->AddLearnedDirectRoute("93.184.216.34"));
  // Between attempts the machine moved to another network.
  moveDefaultRoute(kWifi, "172.16.0.1");
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"203.0.113.0/24"}));

  // The bypass routes have moved to if=9 and no if=7 copies remain, so the old ones were removed
  // through the interface they were added on.
  EXPECT_EQ(table(), (std::multiset<std::string>{
                         "192.168.1.0/24 if=7 via on-link",
                         "0.0.0.0/0 if=9 via 172.16.0.1",
                         "198.51.100.10/32 if=9 via 172.16.0.1",
                         "203.0.113.0/24 if=9 via 172.16.0.1",
                         "0.0.0.0/1 if=42 via on-link",
                         "128.0.0.0/1 if=42 via on-link",
                         "::/1 if=42 via on-link",
                         "8000::/1 if=42 via on-link",
                     }));
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "wintunnel: removing 1 DNS-learned direct routes left from a previous "
                       "session"),
            1);
  EXPECT_TRUE(net->learnedRoutes().empty());

  // Same network again: the routes are replaced, not doubled, and nothing is logged.
  logs.clear();
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"203.0.113.0/24"}));
  // Two system rows, two bypass routes, two IPv4 halves and two IPv6 halves.
  EXPECT_EQ(table().size(), 8u);
  EXPECT_TRUE(logs.empty());
}

// Without a tunnel IPv6 address, refused IPv6 capture routes are logged and configuration
// succeeds. With one, the first refusal fails the configuration.
TEST_F(NetworkTest, IPv6CaptureRefused) {
  fake->interface(kTun).refuseIPv6Routes = true;
  ASSERT_TRUE(configure());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "wintunnel: could not add IPv6 capture ::/1: The request is not supported.",
                      "wintunnel: could not add IPv6 capture 8000::/1: The request is not "
                      "supported.",
                  }));
  EXPECT_EQ(table().count("0.0.0.0/1 if=42 via on-link"), 1u);

  auto st = configure(ip("198.51.100.10"), {}, ip("2001:db8:77::2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "add IPv6 capture route ::/1: The request is not supported.");
}

TEST_F(NetworkTest, MTUFailuresAreStrictOnlyForIPv6WithTunnelIPv6) {
  struct Case {
    // The largest MTU the fake lets each family take; 0 means no limit, as the last case shows by
    // configuring 1500 without a log line.
    std::uint32_t limitV4, limitV6;
    bool readFailsV6;
    bool tunnelIPv6;
    const char* wantError;  // nullptr: configured
    std::vector<std::string> wantLogs;
  };
  // 1500 is requested each time. With an IPv6 limit of 1280 the value read back differs, which is
  // logged without a tunnel IPv6 address and returned as an error with one. Family 2 is IPv4 and
  // 23 is IPv6 on Windows. A returned error is not logged as well, hence the empty lists.
  for (const auto& c : std::vector<Case>{
           {1400, 0, false, true, nullptr,
            {"wintunnel: MTU не применился (family=2): просили 1500, стоит 1400"}},
           {0, 1280, false, false, nullptr,
            {"wintunnel: MTU не применился (family=23): просили 1500, стоит 1280"}},
           {0, 1280, false, true,
            "MTU туннеля: MTU не применился (family=23): просили 1500, стоит 1280", {}},
           {0, 0, true, false, nullptr,
            {"wintunnel: could not read IP interface (family=23): Element not found."}},
           {0, 0, true, true, "MTU туннеля: could not read IP interface (family=23): Element not found.", {}},
           {0, 0, false, true, nullptr, {}},
       }) {
    SetUp();
    logs.clear();
    // Take this reference after SetUp, which replaces the fake and would leave an earlier one
    // dangling.
    auto& tun = fake->interface(kTun);
    tun.mtuLimit[0] = c.limitV4;
    tun.mtuLimit[1] = c.limitV6;
    tun.failRead[1] = c.readFailsV6;
    auto st = configure(ip("198.51.100.10"), {}, c.tunnelIPv6 ? ip("2001:db8:77::2") : kNone, {},
                        1500);
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(logs, c.wantLogs) << (c.wantError ? c.wantError : "configured");
    net->CleanupInterface(kTun);
  }
}

TEST_F(NetworkTest, TunnelDNSServers) {
  // The padded address is trimmed and kept, while the IPv6 address and the unparsable "x" are
  // dropped without a log line.
  ASSERT_TRUE(configure(ip("198.51.100.10"), {}, kNone, {" 10.77.0.1 ", "2001:db8::53", "x"}));
  EXPECT_EQ(fake->interface(kTun).dns, std::vector<IpAddress>{ip("10.77.0.1")});

  // A marker value, so that an overwrite or a clear by the next call would be visible.
  fake->interface(kTun).dns = {ip("192.0.2.53")};
  net->configureDNSServers(kTun, {"2001:db8::53"});
  EXPECT_EQ(fake->interface(kTun).dns, std::vector<IpAddress>{ip("192.0.2.53")})
      << "without IPv4 servers the adapter is left alone";

  fake->interface(kTun).dnsUnsupported = true;
  // Failing to set DNS servers is logged but does not fail the configuration.
  ASSERT_TRUE(configure(ip("198.51.100.10"), {}, kNone, {"10.77.0.1"}));
  EXPECT_EQ(logs, std::vector<std::string>{
                      "wintunnel: could not set tunnel DNS servers: The request is not supported."});
}

TEST_F(NetworkTest, DNSCaptureSkipRules) {
  fake->interface(kPhys).dns = {ip("192.168.1.1"),  ip("10.77.0.53"), ip("8.8.8.8"),
                               ip("1.1.1.1"),      ip("2001:db8::53"), ip("127.0.0.53"),
                               ip("169.254.0.1"),  ip("0.0.0.0"),    ip("9.9.9.9")};
  fake->failCreate(prefix("9.9.9.9", 32));
  auto captured = net->CaptureDNSServersIntoTunnel(kTun, ip("10.77.0.2"), {ip("8.8.8.8")});
  EXPECT_EQ(captured, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(table().count("1.1.1.1/32 if=42 via on-link"), 1u);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "kill switch: DNS capture route 9.9.9.9: The parameter is incorrect."});
  EXPECT_TRUE(net->directRoutes().empty()) << "DNS capture routes are not recorded";

  fake->interface(kPhys).dnsUnreadable = true;
  EXPECT_TRUE(net->CaptureDNSServersIntoTunnel(kTun, ip("10.77.0.2"), {}).empty());
}

TEST_F(NetworkTest, DefaultRouteChoice) {
  // Lowest metric wins; equal metrics keep table order; on-link /0 rows do not count.
  fake->addSystemRoute({kWifi, prefix("0.0.0.0", 0), kNone, 1});
  fake->addSystemRoute({kWifi, prefix("0.0.0.0", 0), ip("0.0.0.0"), 1});
  fake->addSystemRoute({kWifi, prefix("0.0.0.0", 0), ip("172.16.0.1"), 10});
  fake->addSystemRoute({kPhys, prefix("0.0.0.0", 0), ip("192.168.1.254"), 10});
  auto d = net->DefaultRoutePath();
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.luid, kWifi);
  EXPECT_EQ(d.gateway, "172.16.0.1");

  // Windows adds the interface's metric: the Wi-Fi's 50 puts its 10 behind the wired 10 + 5.
  fake->interface(kWifi).metric = 50;
  fake->interface(kPhys).metric = 5;
  d = net->DefaultRoutePath();
  EXPECT_EQ(d.luid, kPhys);
  EXPECT_EQ(d.gateway, "192.168.1.254") << "10 + 5, before the Wi-Fi's 10 + 50 and the fixture's 25 + 5";

  for (const auto& r : fake->routes()) (void)fake->deleteForwardEntry(r);
  d = net->DefaultRoutePath();
  EXPECT_FALSE(d.present);
  EXPECT_EQ(d.luid, 0u);
  EXPECT_EQ(d.gateway, "");
}

TEST_F(NetworkTest, SingleAndLearnedDirectRoutes) {
  // Text that is not a route counts as success, not as an error.
  ASSERT_TRUE(net->AddDirectRoute("not a route"));
  ASSERT_TRUE(net->AddDirectRoute("203.0.113.9"));
  EXPECT_EQ(table().count("203.0.113.9/32 if=7 via 192.168.1.1"), 1u);
  EXPECT_TRUE(net->learnedRoutes().empty()) << "single direct routes are not recorded";
  ASSERT_TRUE(net->RemoveDirectRoute("203.0.113.9"));
  EXPECT_EQ(table().count("203.0.113.9/32 if=7 via 192.168.1.1"), 0u);

  ASSERT_TRUE(net->AddLearnedDirectRoute("93.184.216.34"));
  moveDefaultRoute(kWifi, "172.16.0.1");
  // Removal goes via the interface the route was learned on, not the current one.
  ASSERT_TRUE(net->RemoveLearnedDirectRoute("93.184.216.34"));
  EXPECT_EQ(table().count("93.184.216.34/32 if=7 via 192.168.1.1"), 0u);
  EXPECT_TRUE(net->RemoveLearnedDirectRoute("93.184.216.34")) << "a second removal is a no-op";
  EXPECT_TRUE(net->RemoveLearnedDirectRoute("198.51.100.99"));

  // The initial default route was already removed by moveDefaultRoute, so this leaves none. Adding
  // then fails for lack of a gateway, while removing still succeeds.
  ASSERT_TRUE(fake->deleteForwardEntry({kWifi, prefix("0.0.0.0", 0), ip("172.16.0.1"), 0}));
  auto st = net->AddDirectRoute("203.0.113.9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no IPv4 default route with a gateway");
  EXPECT_FALSE(net->AddLearnedDirectRoute("203.0.113.9"));
  EXPECT_TRUE(net->RemoveDirectRoute("203.0.113.9")) << "no default route: nothing to remove";
}

TEST_F(NetworkTest, CleanupRemovesOurRoutesAndKeepsTheOwner) {
  ASSERT_TRUE(configure(ip("198.51.100.10"), {"203.0.113.0/24"}, ip("2001:db8:77::2")));
  ASSERT_TRUE(net->AddLearnedDirectRoute("93.184.216.34"));
  // No DNS servers are set on the physical interface here, so nothing is captured.
  ASSERT_FALSE(net->CaptureDNSServersIntoTunnel(kTun, ip("10.77.0.2"), {}).size());
  // Moving the default route first shows that cleanup removes the if=7 routes through the recorded
  // owner and not through the current default route.
  moveDefaultRoute(kWifi, "172.16.0.1");
  net->CleanupInterface(kTun);
  EXPECT_EQ(table(), (std::multiset<std::string>{"192.168.1.0/24 if=7 via on-link",
                                                 "0.0.0.0/0 if=9 via 172.16.0.1"}));
  ASSERT_TRUE(net->directRouteOwner());
  EXPECT_EQ(net->directRouteOwner()->luid, kPhys);
  net->CleanupInterface(kTun);  // twice is harmless
}

TEST_F(NetworkTest, OnWiFiAsksTheRecordedOwnerFirst) {
  EXPECT_FALSE(net->OnWiFi()) << "default route on Ethernet";
  moveDefaultRoute(kWifi, "172.16.0.1");
  EXPECT_TRUE(net->OnWiFi()) << "nothing recorded: the current default route's interface";
  ASSERT_TRUE(configure());
  // Metric 1 makes Ethernet the current default again, so a true answer can come only from the
  // recorded owner, kWifi.
  fake->addSystemRoute({kPhys, prefix("0.0.0.0", 0), ip("192.168.1.1"), 1});
  EXPECT_TRUE(net->OnWiFi()) << "the owner recorded by the last configuration";
  // The owner stays the same but its type is no longer wireless, so the type is read at the time
  // of the call.
  fake->setInterface(kWifi, {});
  EXPECT_FALSE(net->OnWiFi());
}

TEST_F(NetworkTest, Elevation) {
  EXPECT_FALSE(net->IsAdministrator());
  // The same Network object gives the new answer, so elevation is queried on the call and not
  // cached from an earlier one.
  fake->setElevated(true);
  EXPECT_TRUE(net->IsAdministrator());
}

}  // namespace
