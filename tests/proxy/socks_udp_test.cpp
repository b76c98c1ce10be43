// SOCKS5 UDP ASSOCIATE end to end: real UDP echo servers reached directly and through the
// test tunnel (whose DNS server address 127.79.10.1 is reached through it), names resolved by
// dnsmasq there.
#include <gtest/gtest.h>

#include "echo_servers.h"
#include "proxy_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The UDP request header: RSV RSV FRAG and the address fields.
std::string udpHeader(const std::string& addrField, char frag = 0) { return std::string("\0\0", 2) + frag + addrField; }

// Fixture that gives each test its own proxy server with one tunnel attached under a policy of
// three empty lists. The server is started through io_, while io_c_ belongs to the client side and
// moves only when a test uses its sockets, so the two ends never share a context.
class SocksUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = io_.run(proxy::ListenContext(proxy::Context::background(), proxytest::testConfig()));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    tunnel_ = std::make_shared<proxytest::HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.10.1")});
    detach_ = server_->Attach(tunnel_, proxy::NewPolicy({}, {}, {}));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so both members may still be
    // empty here. The tunnel is detached before the server closes.
    if (detach_) detach_();
    if (server_) (void)server_->Close();
  }

  // Opens an association for any local port; returns the relay's port.
  std::uint16_t associate(tcp::socket& control) {
    control = proxytest::socksGreet(io_c_, server_->Port());
    asio::write(control, asio::buffer(std::string("\x05\x03\x00", 3) + proxytest::socksAddrV4("0.0.0.0", 0)));
    const auto reply = proxytest::readN(control, 10);
    EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
    // A short reply gives 0, which the tests reject with ASSERT_NE before they use the port.
    if (reply.size() != 10) return 0;
    // The port is in network byte order: bytes 0x1f 0x90 give 31 << 8 | 144 = 8080. The casts to
    // uint8_t keep a byte above 0x7f from being sign-extended where char is signed.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(reply[8]) << 8 | static_cast<std::uint8_t>(reply[9]));
  }
  udp::socket clientSocket(std::uint16_t relay) {
    udp::socket s(io_c_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Connecting a UDP socket sets the default destination for send and makes the kernel drop
    // datagrams from other sources, so what a test receives here came from the relay's address and
    // port.
    s.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), relay));
    return s;
  }

  proxytest::IoThreads io_;
  asio::io_context io_c_;  // the test's own client sockets
  proxy::ServerPtr server_;
  std::shared_ptr<proxytest::HostTunnel> tunnel_;
  std::function<void()> detach_;
};

TEST_F(SocksUdp, RepliesCarryTheDestinationAsTheClientWroteIt) {
  // The record is in lower case while the client asks for "Echo.UDP.test". The lookup must ignore
  // case, and the reply header must still carry the client's spelling.
  auto dns = proxytest::startDnsmasq("127.79.10.1", {"echo.udp.test,127.79.10.1"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  proxytest::UdpEcho viaTunnel("127.79.10.1");
  proxytest::UdpEcho direct("127.79.10.2");
  tcp::socket control(io_c_);
  const auto relay = associate(control);
  ASSERT_NE(relay, 0);
  auto c = clientSocket(relay);
  struct Case {
    std::string addr;
    proxytest::UdpEcho* site;
    int tunnelDials;  // DialUDP calls it takes, the DNS exchange included
    const char* what;
  };
  // The cases share one association, so their order matters. The name leads to the same server and
  // port as the case before it, yet two dials are expected: one for the DNS exchange and one for a
  // target of its own.
  for (const auto& k : std::vector<Case>{
           {proxytest::socksAddrV4("127.79.10.2", direct.port()), &direct, 0, "loopback address, direct"},
           {proxytest::socksAddrV4("127.79.10.1", viaTunnel.port()), &viaTunnel, 1, "the tunnel's DNS server address"},
           {proxytest::socksAddrName("Echo.UDP.test", viaTunnel.port()), &viaTunnel, 2, "a name, as written"},
       }) {
    SCOPED_TRACE(k.what);
    // The counter keeps growing over the cases, so each one compares the difference and not the
    // total.
    const int before = tunnel_->udpDials();
    const std::string payload = std::string("payload ") + k.what;
    c.send(asio::buffer(udpHeader(k.addr) + payload));
    EXPECT_EQ(proxytest::recvWithin(io_c_, c), std::optional<std::string>(udpHeader(k.addr) + payload));
    // The echo is already back, so the server has had the payload and a wait of 0ms is enough.
    EXPECT_TRUE(k.site->waitFor(payload, 0ms));
    EXPECT_EQ(tunnel_->udpDials() - before, k.tunnelDials);
  }
  // The same destination again uses the target already open.
  const auto again = proxytest::socksAddrName("Echo.UDP.test", viaTunnel.port());
  const int before = tunnel_->udpDials();
  c.send(asio::buffer(udpHeader(again) + "again"));
  EXPECT_EQ(proxytest::recvWithin(io_c_, c), std::optional<std::string>(udpHeader(again) + "again"));
  EXPECT_EQ(tunnel_->udpDials(), before);
}

TEST_F(SocksUdp, FragmentsAndOtherSourcePortsAreDropped) {
  proxytest::UdpEcho site("127.79.10.3");
  const auto addr = proxytest::socksAddrV4("127.79.10.3", site.port());
  tcp::socket control(io_c_);
  const auto relay = associate(control);
  ASSERT_NE(relay, 0);
  auto first = clientSocket(relay);
  auto second = clientSocket(relay);
  // The first datagram fixes the client's address and port.
  first.send(asio::buffer(udpHeader(addr) + "fix"));
  ASSERT_EQ(proxytest::recvWithin(io_c_, first), std::optional<std::string>(udpHeader(addr) + "fix"));
  // Datagrams are handled in order, so once a later one is echoed the earlier ones are decided.
  first.send(asio::buffer(udpHeader(addr, 1) + "fragment"));
  second.send(asio::buffer(udpHeader(addr) + "second port"));
  first.send(asio::buffer(udpHeader(addr) + "after"));
  ASSERT_EQ(proxytest::recvWithin(io_c_, first), std::optional<std::string>(udpHeader(addr) + "after"));
  // The exact list shows that neither the fragment nor the second port's datagram reached the
  // site, and that "after" was not held up by them.
  EXPECT_EQ(site.received(), (std::vector<std::string>{"fix", "after"}));
  EXPECT_EQ(second.available(), 0u);
}

TEST_F(SocksUdp, At256TargetsANewDestinationIsDropped) {
  asio::io_context io;
  std::vector<udp::socket> sites;
  // The sockets stay open together on one address, so the system gives each its own port. The 257
  // destinations therefore differ by port only, and that must be enough to count as separate
  // targets.
  for (int i = 0; i < 257; ++i) sites.emplace_back(io, udp::endpoint(asio::ip::make_address("127.79.10.4"), 0));
  const auto addrOf = [&](int i) { return proxytest::socksAddrV4("127.79.10.4", sites[i].local_endpoint().port()); };
  tcp::socket control(io_c_);
  const auto relay = associate(control);
  ASSERT_NE(relay, 0);
  auto c = clientSocket(relay);
  for (int i = 0; i < 256; ++i) {
    c.send(asio::buffer(udpHeader(addrOf(i)) + "t" + std::to_string(i)));
    // Waiting for each datagram means target i is open before the next one is asked for, and keeps
    // a burst of 256 from overrunning a socket buffer. These sites don't echo; the test reads from
    // them directly.
    ASSERT_EQ(proxytest::recvWithin(io, sites[i]), std::optional<std::string>("t" + std::to_string(i)));
  }
  c.send(asio::buffer(udpHeader(addrOf(256)) + "one too many"));
  // Target 0 is already open, so the limit must not affect it. Its arrival also shows that the
  // datagram sent before it has been decided, which lets the check on site 256 run without a
  // delay.
  c.send(asio::buffer(udpHeader(addrOf(0)) + "known"));
  ASSERT_EQ(proxytest::recvWithin(io, sites[0]), std::optional<std::string>("known"));
  EXPECT_EQ(sites[256].available(), 0u) << "the 257th destination was opened";
}

TEST_F(SocksUdp, TheAssociationEndsWithTheControlConnection) {
  proxytest::UdpEcho site("127.79.10.5");
  const auto addr = proxytest::socksAddrV4("127.79.10.5", site.port());
  tcp::socket control(io_c_);
  const auto relay = associate(control);
  ASSERT_NE(relay, 0);
  auto c = clientSocket(relay);
  c.send(asio::buffer(udpHeader(addr) + "up"));
  // The round trip proves that the relay works before the control connection is closed.
  ASSERT_EQ(proxytest::recvWithin(io_c_, c), std::optional<std::string>(udpHeader(addr) + "up"));
  control.close();
  // The relay's port is given back once the association has closed it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < until) {
    // A fresh socket is made on each pass and closed at its end, so a failed probe leaves nothing
    // behind that could hold the port.
    udp::socket probe(io_c_);
    probe.open(udp::v4());
    boost::system::error_code ec;
    // Binding fails while the relay still owns this address and port. The error_code overload
    // turns that into a value to test instead of an exception.
    probe.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), relay), ec);
    freed = !ec;
    if (!freed) std::this_thread::yield();
  }
  EXPECT_TRUE(freed) << "the relay socket outlived its control connection";
}

}  // namespace
