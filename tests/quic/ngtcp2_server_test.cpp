// Our client against a QUIC server we did not write: Debian's ngtcp2 example server
// (GnuTLS), which speaks HTTP/3 and so takes ALPN "h3".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "quic/connection.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/sbin/gtlsserver";

std::uint16_t freeUDPPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

TEST(QuicInterop, HandshakeTransportParametersAndCloseWithDebiansServer) {
  ASSERT_TRUE(std::filesystem::exists(kServer)) << "ngtcp2-server is not installed (./x bootstrap)";
  const std::uint16_t port = freeUDPPort();
  const auto certs = testsupport::certsDir();
  // Line-buffered, so each frame line arrives as the server prints it.
  testsupport::ChildProcess server({"/usr/bin/stdbuf", "-oL", "-eL", kServer, "--max-data=3M", "--max-stream-data-bidi-remote=700K",
                                    "--timeout=45s", "--no-quic-dump", "--no-http-dump", "127.0.0.1",
                                    std::to_string(port), (certs / "server.key").string(),
                                    (certs / "server.pem").string()},
                                   true);
  ASSERT_NE(server.waitForLine("Using document root", 10s), "");
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> common::Task<void> {
    quic::Settings s;
    // An HTTP/3 server: it wants "h3" and room for its three control streams.
    s.alpn = "h3";
    s.peerUniStreams = 3;
    std::shared_ptr<quic::Connection> conn;
    // The server needs a moment to bind; a dial before that times out and is retried.
    for (int attempt = 0; attempt < 20 && !conn; ++attempt) {
      auto c = co_await quic::dial(co_await asio::this_coro::executor, "127.0.0.1", port, "127.0.0.1", s,
                                   quic::Clock::now() + 500ms);
      if (c) conn = *c;
    }
    EXPECT_TRUE(conn) << "no handshake with " << kServer;
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), "h3");
    const auto p = conn->peerParams();
    EXPECT_EQ(p.initialMaxData, 3u * 1048576u);
    EXPECT_EQ(p.initialMaxStreamDataBidiRemote, 700u * 1024u);
    EXPECT_EQ(p.maxIdleTimeout, 45s);
    EXPECT_FALSE(conn->datagramsNegotiated());
    conn->close(0x10c, "session closed");
    done = true;
  }, asio::detached);
  io.run_for(20s);
  EXPECT_TRUE(done);
  // The server prints the frames it receives: our CONNECTION_CLOSE with code and reason.
  std::string line;
  bool sawClose = false;
  for (int i = 0; i < 400 && !sawClose; ++i) {
    line = server.waitForLine("I", 5s);
    if (line.empty()) break;
    if (line.empty()) break;
    // An application close in a 1-RTT packet (a dial that timed out before the server was
    // up leaves an Initial one first).
    if (line.find("CONNECTION_CLOSE(0x1d)") != std::string::npos) {
      sawClose = true;
      EXPECT_NE(line.find("(0x10c)"), std::string::npos) << line;
      EXPECT_NE(line.find("reason_len=14 reason=[session closed]"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawClose);
}

}  // namespace
