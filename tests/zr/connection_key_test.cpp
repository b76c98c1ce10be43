// Connection keys: the grammar's edge cases, and the Config helpers built on them.
#include <gtest/gtest.h>

#include "zr/records.h"

namespace {

// Feeds connection keys to zr::ParseConfig, then checks the Config methods that pick the dial host
// and move a Config to another node. The tests share no state, since each builds its own table or
// Config. The parse table pins which keys are accepted and what error text a refused one gives.
// The ForNode tests pin the opposite treatment of a bad port: a key that holds one is refused,
// while a node that holds one leaves the old port in place.
TEST(ParseConfig, GrammarTable) {
  struct Case {
    const char* key;
    // This also selects the branch in the loop below: a row with a host must parse, and a row
    // without one must carry an error text, because that text is turned into a std::string.
    const char* host;   // nullptr: an error is expected
    int port;
    const char* token;
    const char* error;  // exact error text, or a prefix when it ends with '*'
  };
  const std::vector<Case> cases{
      {"vpn://node.example:443/abc", "node.example", 443, "abc", nullptr},
      {"zr://node.example:8443/abc", "node.example", 8443, "abc", nullptr},
      {"VPN://node.example:443/abc", "node.example", 443, "abc", nullptr},
      {"Zr://node.example:443/abc", "node.example", 443, "abc", nullptr},
      {"node.example:999/tok", "node.example", 999, "tok", nullptr},
      {"vpn://[2001:db8::1]:443/tok", "2001:db8::1", 443, "tok", nullptr},
      {"vpn://user:pw@node.example:443/tok", "node.example", 443, "tok", nullptr},
      {"vpn://h:443//word", "h", 443, "/word", nullptr},
      {"vpn://h:443/a%20b", "h", 443, "a b", nullptr},
      {"vpn://h:443/tok?x=1#frag", "h", 443, "tok", nullptr},
      {"vpn://h:1/t", "h", 1, "t", nullptr},
      {"vpn://h:65535/t", "h", 65535, "t", nullptr},
      {"vpn://h/tok", nullptr, 0, nullptr, "invalid vpn connection string"},
      {"vpn://h:/tok", nullptr, 0, nullptr, "invalid vpn connection string"},
      {"https://h:443/tok", nullptr, 0, nullptr, "invalid vpn connection string"},
      {"vpn://:443/tok", nullptr, 0, nullptr, "invalid vpn connection string"},
      {"vpn://h:0/tok", nullptr, 0, nullptr, "invalid control port"},
      {"vpn://h:65536/tok", nullptr, 0, nullptr, "invalid control port"},
      {"vpn://h:99999999999999999999/tok", nullptr, 0, nullptr, "invalid control port"},
      {"vpn://h:443/", nullptr, 0, nullptr, "missing profile token"},
      {"vpn://h:443", nullptr, 0, nullptr, "missing profile token"},
      {"vpn://h:abc/tok", nullptr, 0, nullptr, "parse \"vpn://h:abc/tok\": *"},
      {"h:abc/tok", nullptr, 0, nullptr, "parse \"vpn://h:abc/tok\": *"},
      {"vpn://h:443/%zz", nullptr, 0, nullptr, "parse *"},
      // One colon in the authority (outside brackets): a second one is no port.
      {"vpn://h:1:2/t", nullptr, 0, nullptr, "parse \"vpn://h:1:2/t\": invalid port \":1:2\" after host"},
      {"h:1:2/t", nullptr, 0, nullptr, "parse \"vpn://h:1:2/t\": invalid port \":1:2\" after host"},
      {"vpn://u@h:1@/t", nullptr, 0, nullptr, "invalid vpn connection string"},  // no host after the last @
      {"vpn://u@h:1/t", "h", 1, "t", nullptr},
      {"vpn://u:p@h:443:/t", nullptr, 0, nullptr, "parse \"vpn://u:p@h:443:/t\": invalid port \":443:\" after host"},
      {"vpn://[2001:db8::1]:443:1/t", nullptr, 0, nullptr,
       "parse \"vpn://[2001:db8::1]:443:1/t\": invalid port \":443:1\" after host"},
      {"vpn://2001:db8::1/t", nullptr, 0, nullptr, "parse \"vpn://2001:db8::1/t\": invalid port \":db8::1\" after host"},
  };
  for (const auto& c : cases) {
    auto cfg = zr::ParseConfig(c.key);
    if (c.host) {
      // ASSERT leaves the whole test at the first key that fails to parse, because the lines after
      // it read the value.
      ASSERT_TRUE(cfg) << c.key << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Host, c.host) << c.key;
      EXPECT_EQ(cfg->ControlPort, c.port) << c.key;
      EXPECT_EQ(cfg->Secret, c.token) << c.key;
      EXPECT_EQ(cfg->DialAddr, "") << c.key;
      // A key holds only host, port and token, so the remaining identity and capability fields
      // must keep their empty defaults.
      EXPECT_TRUE(cfg->NodeID.empty() && cfg->DeviceID.empty() && !cfg->IPv6Capable) << c.key;
    } else {
      ASSERT_FALSE(cfg) << c.key << " parsed to host " << cfg->Host;
      const std::string want = c.error;
      // The star is cut off before comparing: "parse *" has seven characters, so only the first
      // six, "parse " with its space, have to match. The rest of such a message is left free.
      if (want.back() == '*') {
        EXPECT_EQ(cfg.error().message().substr(0, want.size() - 1), want.substr(0, want.size() - 1))
            << c.key << " gave " << cfg.error().message();
      } else {
        EXPECT_EQ(cfg.error().message(), want) << c.key;
      }
    }
  }
}

TEST(Config, DialHostAndForNode) {
  zr::Config base;
  base.Host = " ctl.example ";
  // Two spaces count as no dial address, so DialHost falls back to Host and trims it.
  base.DialAddr = "  ";
  base.ControlPort = 999;
  base.Secret = "tok";
  base.NodeID = "old";
  base.DeviceID = "dev";
  EXPECT_EQ(base.DialHost(), "ctl.example");
  // Once it holds more than blanks, the dial address wins over Host, and it is trimmed as well.
  base.DialAddr = " 203.0.113.7 ";
  EXPECT_EQ(base.DialHost(), "203.0.113.7");

  zr::Node n;
  n.ID = " n1 ";
  n.Host = " node.example ";
  n.ControlPort = 443;
  auto c = base.ForNode(n);
  EXPECT_EQ(c.Host, "node.example");
  EXPECT_EQ(c.DialAddr, "");
  EXPECT_EQ(c.ControlPort, 443);
  EXPECT_EQ(c.NodeID, "n1");
  EXPECT_EQ(c.DeviceID, "dev");
  EXPECT_EQ(c.Secret, "tok");

  zr::Node blank;
  blank.ID = "n2";
  blank.Host = "   ";
  blank.ControlPort = 0;
  c = base.ForNode(blank);
  // The kept values are compared with base itself, spaces included: falling back copies the fields
  // as they are and does not trim them.
  EXPECT_EQ(c.Host, base.Host) << "a blank node host keeps the old host";
  EXPECT_EQ(c.DialAddr, base.DialAddr) << "and the old dial address";
  EXPECT_EQ(c.ControlPort, 999);
  EXPECT_EQ(c.NodeID, "n2") << "the node id is always replaced";
}

TEST(Config, ForNodeTakesOnlyAPortTheKeyCouldHold) {
  // The provider's ports are 64-bit integers; the Config's is a port.
  struct Case { std::int64_t nodePort; int want; };
  zr::Config base;
  base.ControlPort = 999;
  // Narrowing before the range check would let bad values through: 4294967739 cut to 32 bits is
  // 443, a valid port. The check therefore has to be made on the 64-bit value, with 1 and 65535 as
  // the last accepted ends.
  for (const auto& c : std::vector<Case>{
           {443, 443}, {1, 1}, {65535, 65535}, {0, 999}, {-443, 999}, {65536, 999},
           {4294967739, 999},  // 2^32 + 443
           {INT64_MAX, 999},
       }) {
    zr::Node n;
    // The host is usable in every row, so a refused port falls back on its own while the rest of
    // the node still applies.
    n.Host = "node.example";
    n.ControlPort = c.nodePort;
    EXPECT_EQ(base.ForNode(n).ControlPort, c.want) << c.nodePort;
  }
}

}  // namespace
