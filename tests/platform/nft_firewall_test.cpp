// The kill switch's nftables firewall in a network namespace of its own, probed with real
// connections: only the tunnel interface and the peers get out, and nothing is left after it.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/netns.h"
#include "platform/linux/nft_firewall.h"
#include "support/test_support.h"

namespace {

using platform::linuxos::LabNetwork;
using platform::linuxos::NftFirewall;
using platform::linuxos::runProgram;

// "refused" (the host answered), "blocked" (our output chain refused the datagram) or
// "timeout" (the SYN was dropped and retried until the probe gave up).
constexpr const char* kProbe = R"(
import errno, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[2] == "udp" else socket.SOCK_STREAM)
s.settimeout(2)
try:
    if sys.argv[2] == "udp":
        s.connect((sys.argv[1], 9)); s.send(b"x"); s.recv(1)
    else:
        s.connect((sys.argv[1], 9))
    print("open")
except socket.timeout:
    print("timeout")
except OSError as e:
    print("blocked" if e.errno == errno.EPERM else "refused" if e.errno == errno.ECONNREFUSED else str(e))
)";

// The firewall is driven from inside the client namespace through inside(), while probe() and
// inClient() start separate programs there. The checks therefore see what another process would
// see, not the firewall object's own view.
class NftFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = LabNetwork::Create("ostrell-nft");
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
  }
  // Connects to port 9 and returns the first line the script prints. If the program itself fails,
  // its error message is returned instead, so the comparison in the test fails and shows the
  // reason.
  std::string probe(const std::string& addr, const std::string& proto = "tcp") {
    auto out = runProgram({"ip", "netns", "exec", lab_->client().name(), OSTRELL_PYTHON, "-c", kProbe, addr, proto});
    if (!out) return out.error().message();
    return out->substr(0, out->find('\n'));
  }
  std::string inClient(std::vector<std::string> argv) {
    // The prefix makes ip run the command in the client namespace. Success without output gives an
    // empty string and failure starts with "error: ", so one string comparison checks both.
    argv.insert(argv.begin(), {"ip", "netns", "exec", lab_->client().name()});
    auto out = runProgram(argv);
    return out ? *out : "error: " + out.error().message();
  }
  // Runs a firewall operation inside the client namespace.
  template <typename F>
  auto inside(F f) {
    // decltype does not call f; it only names the result type, which must be
    // default-constructible. If the namespace cannot be entered, the failure is recorded and the
    // default value returned.
    decltype(f()) result{};
    EXPECT_TRUE(lab_->client().run([&] { result = f(); }).ok());
    return result;
  }

  std::unique_ptr<LabNetwork> lab_;
  NftFirewall fw_;
};

TEST_F(NftFirewallTest, OnlyTheTunnelAndThePeersGetOutAndNothingIsLeftAfterwards) {
  ASSERT_EQ(inClient({"nft", "add", "table", "inet", "other"}), "") << "another program's table";
  // The baseline: the host answers before the firewall is up, so the later timeout is the
  // firewall's doing and not a missing route.
  ASSERT_EQ(probe(LabNetwork::kOtherGateway), "refused") << "reachable before";

  const wintunnel::IpAddress peer = *wintunnel::IpAddress::parse(LabNetwork::kGateway);
  auto st = inside([&] { return fw_.Block({.tunnelInterface = "ZR", .peers = {peer}}); });
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto present = inside([&] { return fw_.Present(); });
  // Two checks in one: the query succeeded, and its answer is true. The later check after Remove
  // negates just the second part, so a failed query does not pass as an absent table.
  EXPECT_TRUE(present && *present);
  struct Case {
    std::string addr, proto, want;
  };
  // The other gateway is probed with both protocols because the outcome differs: a dropped SYN
  // ends in a timeout, a rejected datagram in an immediate EPERM. Loopback has to keep working
  // although it is neither the tunnel nor a peer.
  for (const auto& c : std::vector<Case>{{LabNetwork::kGateway, "tcp", "refused"},
                                         {LabNetwork::kOtherGateway, "tcp", "timeout"},
                                         {LabNetwork::kOtherGateway, "udp", "blocked"},
                                         {"127.0.0.1", "tcp", "refused"}}) {
    EXPECT_EQ(probe(c.addr, c.proto), c.want) << c.addr << " " << c.proto;
  }

  // The next attempt's node: the set grows at once, in one transaction.
  const wintunnel::IpAddress other = *wintunnel::IpAddress::parse(LabNetwork::kOtherGateway);
  // The first peer is listed again because the call gets the full set, not an addition.
  st = inside([&] { return fw_.Update({.tunnelInterface = "ZR", .peers = {peer, other}}); });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(probe(LabNetwork::kOtherGateway), "refused");
  // The whole list is compared, so an update that left a second table behind would fail here.
  EXPECT_EQ(inClient({"nft", "list", "tables"}), "table inet other\ntable inet ostrell\n") << "one table of ours";

  st = inside([&] { return fw_.Remove(); });
  ASSERT_TRUE(st.ok()) << st.error().message();
  present = inside([&] { return fw_.Present(); });
  EXPECT_TRUE(present && !*present);
  EXPECT_EQ(inClient({"nft", "list", "tables"}), "table inet other\n") << "nothing of ours, the other table kept";
  EXPECT_EQ(probe(LabNetwork::kOtherGateway), "refused");
  st = inside([&] { return fw_.Remove(); });
  EXPECT_TRUE(st.ok()) << "nothing to remove is no error";
}

TEST(NftRuleset, AllowsTheLocalNetworkOnlyWhenAsked) {
  // Checks the generated text alone, so this test needs neither root nor a namespace.
  const auto plain = platform::linuxos::nftRuleset({.tunnelInterface = "ZR"});
  const auto lan = platform::linuxos::nftRuleset({.tunnelInterface = "ZR", .allowLAN = true});
  EXPECT_EQ(plain.find("192.168.0.0/16"), std::string::npos);
  // The closing brace is left out of the pattern, so further ranges may follow these three.
  EXPECT_NE(lan.find("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"), std::string::npos);
  EXPECT_EQ(plain.find("daddr { }"), std::string::npos) << "no empty set without peers";
  EXPECT_NE(plain.find("oifname \"ZR\" accept"), std::string::npos);
}

}  // namespace
