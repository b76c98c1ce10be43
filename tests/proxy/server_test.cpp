// The server core with real sockets: the port choice, detaching a tunnel, and clients that
// speak nonsense next to clients whose relays are in progress.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "echo_servers.h"
#include "proxy/errors.h"
#include "proxy_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP socket bound on address:port and never listening: the port counts as taken.
tcp::socket holdPort(asio::io_context& io, int port, const char* address = "0.0.0.0") {
  // The returned socket keeps the port taken until it is closed or destroyed. As it never has a
  // connection, closing it frees the port at once.
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(port)));
  return s;
}

// Collects log lines under a lock, since the server may log from an io thread. The returned
// function holds a pointer to this object, which must outlive every server that logs through it.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  proxy::LogFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(ProxyPorts, PreferredPortBusyTakesTheRangeInOrder) {
  struct Case {
    int preferred;
    std::vector<int> held;
    int want;
    std::vector<std::string> log;
    const char* heldOn = "0.0.0.0";
  };
  // With 21991 preferred and 21990 and 21991 held, the search starts again at the beginning of the
  // range and ends at 21992. A preferred port of 0 means no preference, so moving past a busy
  // 21990 logs nothing. Port 21980 is held by nobody, but lies outside 21990 to 21992 and is
  // reported like a busy one.
  for (const auto& c : std::vector<Case>{
           {21990, {21990}, 21991, {"proxy: port 21990 busy, listening on 21991"}},
#ifndef _WIN32
           // Another program's port on another address: the probe of every address finds it
           // (Windows lets the any-address bind share the port with a more specific one).
           {21990, {21990}, 21991, {"proxy: port 21990 busy, listening on 21991"}, "127.0.0.2"},
#endif
           {21991, {21991}, 21990, {"proxy: port 21991 busy, listening on 21990"}},
           {21991, {21990, 21991}, 21992, {"proxy: port 21991 busy, listening on 21992"}},
           {21991, {21990}, 21991, {}},
           {0, {21990}, 21991, {}},
           {21980, {}, 21990, {"proxy: port 21980 busy, listening on 21990"}},  // outside the range
       }) {
    SCOPED_TRACE("preferred " + std::to_string(c.preferred));
    proxytest::IoThreads io;
    // Declared after io, so the held sockets are destroyed before the context they belong to.
    std::vector<tcp::socket> held;
    for (int p : c.held) held.push_back(holdPort(io.io(), p, c.heldOn));
    LogLines log;
    proxy::Config cfg;
    cfg.FirstPort = 21990;
    cfg.LastPort = 21992;
    cfg.PreferredPort = c.preferred;
    // A short retry window lets the cases with a busy preferred port move on to the range at once.
    cfg.PreferredRetry = 1ms;
    cfg.Logf = log.func();
    auto s = io.run(proxy::ListenContext(proxy::Context::background(), cfg));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Port(), c.want);
    EXPECT_EQ((*s)->Addr(), "127.0.0.1:" + std::to_string(c.want));
    EXPECT_EQ(log.lines, c.log);
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(ProxyPorts, PreferredPortFreedWithinTheRetryWindowIsTaken) {
  // No thread runs this context yet, so the test decides how far the search gets before the port
  // is freed.
  asio::io_context io;
  auto held = holdPort(io, 21993);
  LogLines log;
  proxy::Config cfg;
  cfg.FirstPort = 21993;
  cfg.LastPort = 21995;
  cfg.PreferredPort = 21993;
  // Long enough that the window cannot run out between the first attempt and the release of the
  // port.
  cfg.PreferredRetry = 60s;
  cfg.Logf = log.func();
  auto fut = asio::co_spawn(io, proxy::ListenContext(proxy::Context::background(), cfg), asio::use_future);
  // Runs the search up to its first pause, which follows the failed first attempt.
  io.poll();
  // A ready future here would mean that the search had already failed or settled for 21994 or
  // 21995.
  ASSERT_NE(fut.wait_for(0s), std::future_status::ready) << "the busy preferred port is retried";
  held.close();
  // The guard keeps run() from returning while the test still needs the context, until
  // work.reset() below.
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto s = fut.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Port(), 21993);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE((*s)->Close());
  // With the guard gone, run() returns once the remaining work is done. The server is closed first
  // so that its work does not hold up join().
  work.reset();
  t.join();
}

TEST(ProxyPorts, BadRangeAndNoFreePort) {
  proxytest::IoThreads io;
  proxy::Config bad;
  bad.FirstPort = 21997;
  bad.LastPort = 21996;
  auto r = io.run(proxy::ListenContext(proxy::Context::background(), bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "proxy: bad port range 21997-21996");
  // The range consists of this one port, so holding it leaves the search nothing to choose.
  auto held = holdPort(io.io(), 21996);
  proxy::Config one;
  one.FirstPort = 21996;
  one.LastPort = 21996;
  auto none = io.run(proxy::ListenContext(proxy::Context::background(), one));
  ASSERT_FALSE(none);
  EXPECT_TRUE(common::Is(none.error(), proxy::ErrNoPort)) << none.error().message();
  // rfind with position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(none.error().message().rfind("proxy: no free local port: ", 0), 0u) << none.error().message();
}

// Gives each test its own server on a port from testConfig(). io_ is declared before server_, so
// the server is released while the context and its threads still exist.
class ProxyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = io_.run(proxy::ListenContext(proxy::Context::background(), proxytest::testConfig()));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there is no server to close.
    if (server_) (void)server_->Close();
  }
  proxytest::IoThreads io_;
  proxy::ServerPtr server_;
};

TEST_F(ProxyServer, DetachResetsOnlyTunnelledConnections) {
  // The tunnel's DNS server address is reached through the tunnel; other loopback
  // addresses go direct.
  proxytest::TcpEcho tunnelled("127.79.11.1");
  proxytest::TcpEcho direct("127.79.11.2");
  auto tunnel = std::make_shared<proxytest::HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.11.1")});
  auto detach = server_->Attach(tunnel, proxy::NewPolicy({}, {}, {}));
  // Serves only the client sockets of this test and has no thread; it runs just where the test
  // calls run_for.
  asio::io_context io;
  std::string reply;
  auto viaTunnel = proxytest::socksConnect(io, server_->Port(), proxytest::socksAddrV4("127.79.11.1", tunnelled.port()), reply);
  ASSERT_EQ(reply, proxytest::socksOK());
  auto viaDirect = proxytest::socksConnect(io, server_->Port(), proxytest::socksAddrV4("127.79.11.2", direct.port()), reply);
  ASSERT_EQ(reply, proxytest::socksOK());
  EXPECT_EQ(proxytest::echoRound(viaTunnel, "one"), "one");
  EXPECT_EQ(proxytest::echoRound(viaDirect, "two"), "two");
  // A single recorded dial shows that the second connection did not pass through the tunnel.
  EXPECT_EQ(tunnel->tcpDials(), std::vector<std::string>{"127.79.11.1:" + std::to_string(tunnelled.port())});
  detach();
  // A transfer the lost tunnel cut short must not look complete to the client: a reset.
  boost::system::error_code end;
  std::array<char, 16> buf{};
  bool ended = false;
  // An asynchronous read with a time limit: a blocking one would hang the test if the connection
  // were left open.
  viaTunnel.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
    end = ec;
    ended = true;
  });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the tunnelled connection ends with its tunnel";
#ifdef _WIN32
  // Wine closes a socket cleanly even with a zero linger time (Windows itself resets), so
  // under Wine only the end can be seen here.
  EXPECT_TRUE(end == asio::error::connection_reset || end == asio::error::eof) << end.message();
#else
  // An orderly close would be reported as eof, so the exact error matters here.
  EXPECT_EQ(end, asio::error::connection_reset) << end.message();
#endif
  // The direct relay was opened before the detach and must carry data after it on the same
  // connection.
  EXPECT_EQ(proxytest::echoRound(viaDirect, "still"), "still");
  detach();  // a second call does nothing
  EXPECT_EQ(proxytest::echoRound(viaDirect, "again"), "again");
}

TEST_F(ProxyServer, MalformedClientsLeaveOtherRelaysAlone) {
  // No tunnel is attached in this test; the site's loopback address is reached directly.
  proxytest::TcpEcho site("127.79.11.3");
  const std::string siteAddr = "127.79.11.3:" + std::to_string(site.port());
  asio::io_context io;
  std::string reply;
  // One relay is opened through SOCKS5 and one through HTTP CONNECT. Both stay open for the whole
  // test and are used again after each malformed client.
  auto socks = proxytest::socksConnect(io, server_->Port(), proxytest::socksAddrV4("127.79.11.3", site.port()), reply);
  ASSERT_EQ(reply, proxytest::socksOK());
  tcp::socket http(io);
  http.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_->Port())));
  asio::write(http, asio::buffer("CONNECT " + siteAddr + " HTTP/1.1\r\n\r\n"));
  // The expected header is exactly 39 bytes, 35 of text and two line ends, so the next byte read
  // belongs to the relay.
  ASSERT_EQ(proxytest::readN(http, 39), "HTTP/1.1 200 Connection established\r\n\r\n");

  const std::string greet("\x05\x01\x00", 3);
  // Strings with zero bytes carry explicit lengths, or they would end at the first zero. The
  // entries that start with greet pass the greeting and go wrong in the request: one announces a
  // name of 255 bytes (ff) and sends the five of "short", another uses the unknown command 9.
  for (const auto& bad : std::vector<std::string>{
           std::string("\x05", 1),
           std::string("\x05\x00", 2),
           std::string("\x04\x01\x00", 3),
           greet + std::string("\x04\x01\x00\x01", 4),
           greet + std::string("\x05\x01\x00\x03\x00\x00\x50", 7),
           greet + std::string("\x05\x01\x00\x03\xff", 5) + "short",
           greet + std::string("\x05\x01\x00\x07\x01\x02", 6),
           greet + std::string("\x05\x01\x00\x01\x7f\x00", 6),
           greet + std::string("\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
           greet + std::string("\x05\x03\x00\x03\x05", 5) + "a..b" + std::string("\x00", 1),
           std::string("\x00\xff\xfe\r\n\r\n", 7),
           "GET http://[bad HTTP/1.1\r\n\r\n",
           "GET http://127.79.11.3:99999/ HTTP/1.1\r\n\r\n",
           "CONNECT :0 HTTP/1.1\r\n\r\n",
           "CONNECT " + siteAddr + " HTTP/9.9\r\nno colon here\r\n\r\n",
           "GET http://x.test/ HTTP/1.1\r\n" + std::string(100000, 'a') + ": b\r\n\r\n",
           "POST http://" + siteAddr + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
           "GET http://" + siteAddr + "/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       }) {
    // Only the first 60 bytes are shown, as one entry has a header name of 100000 letters;
    // PrintToString makes unprintable bytes readable.
    SCOPED_TRACE(::testing::PrintToString(bad.substr(0, 60)));
    tcp::socket c(io);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_->Port())));
    boost::system::error_code ec;
    // The error is ignored because the proxy may close before it has taken all the input, which is
    // a valid outcome.
    asio::write(c, asio::buffer(bad), ec);
    // Closing the sending side tells the proxy that a cut-off message will not continue, while its
    // reply can still be read. The check below accepts any reply, even an empty one, as long as
    // the connection ends in time.
    c.shutdown(tcp::socket::shutdown_send, ec);
    // The proxy ends this connection by itself (reading to its end).
    EXPECT_TRUE(proxytest::readWithin(io, c, 1 << 20)) << "the malformed connection was left open";
    // Rounds on both older connections after every bad client show that its failure stayed within
    // its own connection.
    EXPECT_EQ(proxytest::echoRound(socks, "socks"), "socks");
    EXPECT_EQ(proxytest::echoRound(http, "http"), "http");
  }
}

}  // namespace
