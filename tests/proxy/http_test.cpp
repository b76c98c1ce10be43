// The HTTP front end's body reader on a real socket: what a client or site may send without
// end is bounded.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <string>
#include <thread>
#include <vector>

#include "proxy/errors.h"
#include "proxy/http.h"
#include "proxy/socks.h"
#include "proxy_fixture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(HttpBody, AnEndlessChunkLineOrTrailerIsMalformed) {
  struct Case {
    const char* name;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"chunk line", "1;" + std::string(300000, 'a')},
                                         {"trailer", "1\r\nx\r\n0\r\nX-T: " + std::string(300000, 'a')}}) {
    SCOPED_TRACE(c.name);
    proxytest::IoThreads io;
    tcp::acceptor acc(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io.io());
    client.connect(acc.local_endpoint());
    auto conn = std::make_shared<proxy::TcpConn>(acc.accept());
    // Ends once the reader has given up and the connection is closed under it.
    std::thread writer([&] {
      boost::system::error_code ec;
      asio::write(client,
                  asio::buffer("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body), ec);
      client.shutdown(tcp::socket::shutdown_send, ec);
    });
    boost::beast::flat_buffer fb;
    proxy::requestParser p;
    p.body_limit(boost::none);
    ASSERT_TRUE(io.run(proxy::readHead<true>(*conn, fb, p)));
    std::vector<std::uint8_t> out(16384);
    proxy::Result<std::size_t> r = std::size_t{0};
    std::size_t body = 0;
    do {
      r = io.run(proxy::readBodyPiece<true>(*conn, fb, p, out));
      if (r) body += *r;
    } while (r && *r > 0);
    conn->close();
    writer.join();
    ASSERT_FALSE(r) << "the body ended after " << body << " bytes";
    EXPECT_EQ(r.error().message(), "malformed HTTP body: chunk line or trailer too long");
  }
}

// One dial error, as the HTTP and the SOCKS5 client each hear it. A refusal is known by its
// kind as well as by its text, which Windows writes in the system's language.
TEST(DialErrors, AsRepliesOfBothProtocols) {
  struct Case {
    common::Error err;
    int status;
    const char* text;
    std::uint8_t socks;
  };
  const common::Error localRefusal(proxy::ErrConnectionRefused,
                                   "dial tcp4 1.2.3.4:80: connect: Подключение не установлено, т.к. конечный "
                                   "компьютер отверг запрос на подключение.");
  for (const auto& c : std::vector<Case>{
           {proxy::ErrNoTunnel, 503, "VPN tunnel is not connected", 0x03},
           {proxy::ErrAddressType, 400, "only IPv4 addresses and host names are supported", 0x08},
           {proxy::ErrInvalidName, 400, "invalid host name", 0x04},
           {proxy::ErrHostNotFound, 502, "host not found", 0x04},
           {proxy::ErrNoIPv4, 502, "host not found", 0x04},
           {proxy::ErrDeadlineExceeded, 504, "cannot connect to the site", 0x04},
           {common::Error(common::ErrTimeout, "dial tcp4 1.2.3.4:80: connect: timed out"), 504,
            "cannot connect to the site", 0x04},
           {localRefusal, 502, "connection refused", 0x05},
           {common::Wrap(localRefusal, "dial: {}"), 502, "connection refused", 0x05},
           {common::Error("dial tcp4 1.2.3.4:80: connect: Connection refused"), 502, "connection refused", 0x05},
           {common::Error("dial tcp4 1.2.3.4:80: connect: network is unreachable"), 502,
            "cannot connect to the site", 0x01},
       }) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(proxy::httpErrorStatus(c.err), c.status);
    EXPECT_EQ(proxy::dialErrorText(c.err), c.text);
    EXPECT_EQ(proxy::socksErrorCode(c.err), c.socks);
  }
}

}  // namespace
