// Real clients (curl, raw SOCKS5 and HTTP bytes) against the proxy, with real servers behind
// it: dnsmasq for the tunnel's DNS and Python's http.server as the site.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "echo_servers.h"
#include "proxy/errors.h"
#include "proxy_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using proxytest::HostTunnel;

class ProxyClients : public ::testing::Test {
 protected:
  void start(proxy::Config cfg = proxytest::testConfig()) {
    auto s = io_.run(proxy::ListenContext(proxy::Context::background(), cfg));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }
  std::string proxyAddr() const { return server_->Addr(); }

  // Sends bytes to the proxy and reads until the proxy closes or want bytes arrived.
  std::string exchange(const std::string& bytes, std::size_t want = 0) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_->Port())));
    asio::write(s, asio::buffer(bytes));
    std::string out;
    std::array<char, 4096> buf{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec || (want && out.size() >= want)) break;
    }
    return out;
  }

  proxytest::IoThreads io_;
  proxy::ServerPtr server_;
};

std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return proxytest::runCommand(argv);
}

TEST_F(ProxyClients, CurlThroughTheTunnelAndDirect) {
  auto dns = proxytest::startDnsmasq("127.79.1.1", {"www.tunnel.test,127.79.1.2"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  std::unique_ptr<testsupport::ChildProcess> web;
  const auto port = proxytest::startHttpServer(web, "127.79.1.2");
  ASSERT_NE(port, 0);
  start();
  auto tunnel = std::make_shared<HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.1.1")});
  auto detach = server_->Attach(tunnel, proxy::NewPolicy({}, {}, {}));
  const std::string url = "http://www.tunnel.test:" + std::to_string(port) + "/a";
  EXPECT_EQ(curl({"--socks5-hostname", proxyAddr(), url}), "hello /a");
  EXPECT_EQ(curl({"-x", "http://" + proxyAddr(), url}), "hello /a");
  EXPECT_EQ(curl({"-p", "-x", "http://" + proxyAddr(), url}), "hello /a") << "CONNECT tunnel";
  const std::string target = "127.79.1.2:" + std::to_string(port);
  EXPECT_EQ(tunnel->tcpDials(), (std::vector<std::string>{target, target, target}))
      << "names resolved through the tunnel's DNS and dialled through it";
  EXPECT_EQ(tunnel->udpDials(), 1) << "one DNS exchange, then the cache";
  // A loopback address goes direct: the tunnel sees nothing more.
  EXPECT_EQ(curl({"--socks5-hostname", proxyAddr(), "http://" + target + "/b"}), "hello /b");
  EXPECT_EQ(curl({"-x", "http://" + proxyAddr(), "http://" + target + "/c"}), "hello /c");
  EXPECT_EQ(tunnel->tcpDials().size(), 3u);
  detach();
}

// A real browser through the HTTP front end: the page's name is resolved through the
// tunnel's DNS and the site is reached through the tunnel.
TEST_F(ProxyClients, HeadlessChromiumThroughTheHttpProxy) {
  auto dns = proxytest::startDnsmasq("127.79.14.1", {"www.browser.test,127.79.14.2"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  std::unique_ptr<testsupport::ChildProcess> web;
  const auto port = proxytest::startHttpServer(web, "127.79.14.2");
  ASSERT_NE(port, 0);
  start();
  auto tunnel = std::make_shared<HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.14.1")});
  auto detach = server_->Attach(tunnel, proxy::NewPolicy({}, {}, {}));
  const auto profile = testsupport::makeTempDir("ostrell-chromium");
  int status = -1;
  const auto dom = proxytest::runCommand(
      {"timeout", "90", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + profile.string(), "--proxy-server=http://" + proxyAddr(), "--dump-dom",
       "http://www.browser.test:" + std::to_string(port) + "/page"},
      &status);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  EXPECT_EQ(status, 0);
  EXPECT_NE(dom.find(">hello /page</"), std::string::npos) << dom;
  const auto headers = web->waitForLine("HEADERS ", 5s);
  EXPECT_NE(headers.find("\"host\": \"www.browser.test:" + std::to_string(port) + "\""), std::string::npos) << headers;
  const auto dials = tunnel->tcpDials();
  EXPECT_NE(std::find(dials.begin(), dials.end(), "127.79.14.2:" + std::to_string(port)), dials.end())
      << "the page came through the tunnel";
  detach();
}

TEST_F(ProxyClients, SocksRepliesForRefusals) {
  auto dns = proxytest::startDnsmasq("127.79.2.1", {"known.test,198.51.100.1"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  auto cfg = proxytest::testConfig();
  cfg.TunnelWait = 200ms;
  start(cfg);
  const std::string greet("\x05\x01\x00", 3);
  const auto reply = [](char code) { return std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8); };
  EXPECT_EQ(exchange(std::string("\x05\x01\x02", 3)), std::string("\x05\xff", 2)) << "only method 0x02";
  EXPECT_EQ(exchange(greet + std::string("\x05\x01\x00\x04", 4) + std::string(16, '\x01') + std::string("\x00\x50", 2)),
            std::string("\x05\x00", 2) + reply('\x08'))
      << "IPv6 CONNECT";
  EXPECT_EQ(exchange(greet + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10)),
            std::string("\x05\x00", 2) + reply('\x07'))
      << "BIND";
  const std::string toName = greet + std::string("\x05\x01\x00\x03\x0c", 5) + "missing.test" + std::string("\x00\x50", 2);
  EXPECT_EQ(exchange(toName), std::string("\x05\x00", 2) + reply('\x03')) << "no tunnel beyond the wait";
  auto detach = server_->Attach(std::make_shared<HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.2.1")}),
                                nullptr);
  EXPECT_EQ(exchange(toName), std::string("\x05\x00", 2) + reply('\x04')) << "NXDOMAIN";
  detach();
}

TEST_F(ProxyClients, ConnectWaitsForALateTunnel) {
  auto dns = proxytest::startDnsmasq("127.79.13.1", {"late.test,127.79.13.2"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  proxytest::TcpEcho site("127.79.13.2");
  auto cfg = proxytest::testConfig();
  cfg.TunnelWait = 60s;
  start(cfg);
  asio::io_context io;
  auto c = proxytest::socksGreet(io, server_->Port());
  asio::write(c, asio::buffer(std::string("\x05\x01\x00", 3) + proxytest::socksAddrName("late.test", site.port())));
  // Attach only once the request is waiting for a tunnel.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server_->tunnelWaiters() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(server_->tunnelWaiters(), 1);
  auto tunnel = std::make_shared<HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.13.1")});
  auto detach = server_->Attach(tunnel, proxy::NewPolicy({}, {}, {}));
  EXPECT_EQ(proxytest::readWithin(io, c, 10), std::optional<std::string>(proxytest::socksOK()));
  EXPECT_EQ(proxytest::echoRound(c, "late"), "late");
  EXPECT_EQ(tunnel->tcpDials(), std::vector<std::string>{"127.79.13.2:" + std::to_string(site.port())});
  EXPECT_EQ(server_->tunnelWaiters(), 0);
  detach();
}

TEST_F(ProxyClients, HttpErrorReplies) {
  start();
  const auto err = [](int status, const char* reason, std::string text) {
    text += "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
  };
  const auto proxyOnly = err(400, "Bad Request", "this is a proxy: only CONNECT and absolute http:// URLs are supported");
  EXPECT_EQ(exchange("GET /path HTTP/1.1\r\nHost: x\r\n\r\n"), proxyOnly) << "bare path";
  EXPECT_EQ(exchange("GET https://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n"), proxyOnly) << "https URL";
  EXPECT_EQ(exchange("CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n"), err(400, "Bad Request", "bad CONNECT target"));
  // The URL parser takes "80b" as port 80 and path "b", which no request line can carry.
  EXPECT_EQ(exchange("GET http://127.0.0.1:80b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            err(400, "Bad Request", "bad request target"));
  EXPECT_EQ(exchange("CONNECT [::1]:443 HTTP/1.1\r\n\r\n"),
            err(400, "Bad Request", "only IPv4 addresses and host names are supported"));
  EXPECT_EQ(exchange("NOT HTTP\r\n\r\n"), err(400, "Bad Request", "malformed request"));
}

TEST_F(ProxyClients, ConnectWithoutPortDials443) {
  tcp::acceptor site(io_.io(), tcp::endpoint(asio::ip::make_address("127.79.3.1"), 443));
  start();
  std::promise<std::string> got;
  std::thread t([&] {
    tcp::socket c = site.accept();
    std::array<char, 5> b{};
    asio::read(c, asio::buffer(b));
    got.set_value(std::string(b.data(), b.size()));
  });
  const auto r = exchange("CONNECT 127.79.3.1 HTTP/1.1\r\n\r\nhello", 39);
  EXPECT_EQ(r, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(got.get_future().get(), "hello") << "bytes sent with the request reach the site";
  t.join();
}

TEST_F(ProxyClients, ForwardingRules) {
  std::unique_ptr<testsupport::ChildProcess> web;
  const auto port = proxytest::startHttpServer(web, "127.79.4.1");
  ASSERT_NE(port, 0);
  start();
  const std::string base = "http://127.79.4.1:" + std::to_string(port);
  // Hop-by-hop and proxy headers never reach the site.
  EXPECT_EQ(curl({"-x", "http://" + proxyAddr(), "-H", "Proxy-Authorization: Basic eDp5", "-H", "Connection: X-Secret",
                  "-H", "X-Secret: 1", "-H", "X-Kept: 2", base + "/h"}),
            "hello /h");
  const auto headers = web->waitForLine("HEADERS ", 5s);
  EXPECT_EQ(headers.find("proxy-authorization"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("x-secret"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"x-kept\": \"2\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"connection\": \"close\""), std::string::npos) << headers;
  // 100-continue is answered by the proxy and not passed on.
  const auto posted = curl({"-x", "http://" + proxyAddr(), "-H", "Expect: 100-continue", "--data-binary", "payload",
                            "-w", "|%{http_code}", base + "/p"});
  EXPECT_EQ(posted, "payload|200");
  const auto postHeaders = web->waitForLine("HEADERS ", 5s);
  EXPECT_EQ(postHeaders.find("expect"), std::string::npos) << postHeaders;
  // Two requests on one connection, and a response without length ends it.
  const std::string two = "GET " + base + "/one HTTP/1.1\r\nHost: a\r\n\r\nGET " + base +
                          "/nolength HTTP/1.1\r\nHost: a\r\n\r\n";
  const auto r = exchange(two);
  EXPECT_NE(r.find("hello /one"), std::string::npos) << r;
  EXPECT_NE(r.find("Connection: close\r\n\r\nhello /nolength"), std::string::npos) << r;
  EXPECT_FALSE(web->waitForLine("HEADERS ", 5s).empty());
  EXPECT_FALSE(web->waitForLine("HEADERS ", 5s).empty()) << "each request reached the site";
}

// A site that answers every connection with the same bytes once it has read a request head,
// then closes.
class CannedSite {
 public:
  CannedSite(const std::string& address, std::string reply)
      : acc_(io_, tcp::endpoint(asio::ip::make_address(address), 0)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket c = acc_.accept(ec);
        if (ec || stop_) return;
        asio::streambuf head;
        asio::read_until(c, head, "\r\n\r\n", ec);
        asio::write(c, asio::buffer(reply_), ec);
        c.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedSite() {
    // The blocking accept wakes for one last connection.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = acc_.local_endpoint().port();
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The response the client hears for what a site sent back.
TEST_F(ProxyClients, ResponsesAsTheSiteSentThem) {
  start();
  struct Case {
    const char* name;
    std::string site;
    std::string client;
  };
  const std::string noResponse =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
      "Connection: close\r\n\r\nno response from the site\n";
  for (const auto& c : std::vector<Case>{
           {"closed without a reply", "", noResponse},
           {"not HTTP", "SSH-2.0-x\r\n\r\n", noResponse},
           {"interim answers dropped", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
                                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
           {"HTTP/1.0 without length runs to the close", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end",
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nuntil the end"},
       }) {
    SCOPED_TRACE(c.name);
    CannedSite site("127.79.6.1", c.site);
    EXPECT_EQ(exchange("GET http://127.79.6.1:" + std::to_string(site.port()) +
                       "/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              c.client);
  }
  // Bodiless answers keep the client's connection: the second request is answered too.
  CannedSite empty("127.79.6.1", "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n");
  const std::string get = "GET http://127.79.6.1:" + std::to_string(empty.port()) + "/ HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string one = "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n";
  EXPECT_EQ(exchange(get + get, 2 * one.size()), one + one);
}

// The proxy itself says 100 Continue before any body byte is sent.
TEST_F(ProxyClients, ContinueComesBeforeTheBody) {
  std::unique_ptr<testsupport::ChildProcess> web;
  const auto port = proxytest::startHttpServer(web, "127.79.6.2");
  ASSERT_NE(port, 0);
  start();
  asio::io_context io;
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_->Port())));
  asio::write(c, asio::buffer("POST http://127.79.6.2:" + std::to_string(port) +
                              "/p HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 7\r\n"
                              "Connection: close\r\n\r\n"));
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(proxytest::readWithin(io, c, cont.size()), std::optional<std::string>(cont));
  asio::write(c, asio::buffer(std::string("payload")));
  std::string rest;
  boost::system::error_code ec;
  asio::read(c, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest.rfind("HTTP/1.", 0), 0u) << rest;
  EXPECT_NE(rest.find("\r\n\r\npayload"), std::string::npos) << rest;
  EXPECT_EQ(web->waitForLine("HEADERS ", 5s).find("expect"), std::string::npos) << "the site hears no Expect";
}

// What sites and browsers send that a strict reading would refuse or pass on unframed.
TEST_F(ProxyClients, ForwardingKeepsWhatClientsAndSitesMean) {
  std::unique_ptr<testsupport::ChildProcess> web;
  const auto port = proxytest::startHttpServer(web, "127.79.4.2");
  ASSERT_NE(port, 0);
  start();
  const std::string base = "http://127.79.4.2:" + std::to_string(port);
  EXPECT_EQ(curl({"-g", "-x", "http://" + proxyAddr(), base + "/q?a[]=1|2^{x}#frag"}), "hello /q?a[]=1|2^{x}");
  EXPECT_EQ(curl({"-x", "http://" + proxyAddr(), base + "?only=query"}), "hello /?only=query");
  // A 20 KB cookie, as sites set them.
  EXPECT_EQ(curl({"-x", "http://" + proxyAddr(), "-H", "Cookie: c=" + std::string(20000, 'v'), base + "/big"}),
            "hello /big");
  const auto get = [&](const std::string& path) {
    return exchange("GET " + base + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  };
  const auto named = get("/named-length");
  EXPECT_NE(named.find("\r\nContent-Length: 19\r\n"), std::string::npos) << "a length named in Connection: " << named;
  const auto coded = get("/gzip-chunked");
  EXPECT_NE(coded.find("\r\nTransfer-Encoding: gzip, chunked\r\n"), std::string::npos) << coded;
  EXPECT_NE(coded.find("13\r\nhello /gzip-chunked\r\n0\r\n\r\n"), std::string::npos) << coded;
}

}  // namespace
