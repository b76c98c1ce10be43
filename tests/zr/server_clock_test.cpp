// The provider's clock: HTTP-date forms, synchronising once for parallel callers, and the
// silent failure that keeps the old offset.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

#include "support/test_support.h"
#include "zr/server_clock.h"

namespace {

using namespace std::chrono;

// Checks the date parser against known Unix seconds, then the clock against small HTTP servers on
// the loopback address. A DateServer answers on its own thread; a test hands its URL to
// setClockSources, calls serverClockEnsureSynced, and reads back the offset and the number of
// requests. The clock's state is shared by the whole process, so the fixture resets it around each
// test. Sources must be set before the clock is asked to synchronise.
TEST(ParseHTTPDate, ThreeForms) {
  // An empty want means the text must be refused. The optional is needed because 0 is itself a
  // valid answer, for the first second of 1970.
  struct Case { const char* text; std::optional<std::int64_t> want; };
  // Two-digit years split between 68 and 69: 69 becomes 1969, a negative time, and 68 becomes
  // 2068. The form without a zone pads a one-digit day with a space, while the first form insists
  // on two digits. 29 February is accepted in 2028 but refused in 2027.
  for (const auto& c : std::vector<Case>{
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
           {"Sun Nov  6 08:49:37 1994", 784111777},
           {"Sun Nov 16 08:49:37 1994", 784975777},
           {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
           {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
           {"Friday, 01-Jan-69 00:00:00 GMT", -31536000},
           {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
           {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
           {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
           {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
           {"Tue, 29 Feb 2027 00:00:00 GMT", std::nullopt},
           {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
           {"2024-01-01T00:00:00Z", std::nullopt},
           {"", std::nullopt},
       }) {
    const auto got = zr::parseHTTPDate(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// A plain HTTP server that answers every request with one fixed Date header and counts
// the requests it served.
class DateServer {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the acceptor. The socket
  // is bound here, so a client can connect even before the thread reaches its first accept.
  DateServer(std::string date, milliseconds delay)
      : date_(std::move(date)),
        delay_(delay),
        acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}),
        port_(acceptor_.local_endpoint().port()) {
    // Started in the body, when every member that serve() uses has been built.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the wake-up connection ends the blocking
  // accept, then the thread is joined while the members it uses still exist.
  ~DateServer() {
    stop_ = true;
    // A connection of our own wakes the accept that waits.
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket c(io_);
      boost::system::error_code ec;
      acceptor_.accept(c, ec);
      // The flag is tested again after the accept because the destructor's wake-up connection
      // carries no request to read.
      if (ec || stop_) return;
      char buf[2048];
      std::string req;
      // One read may return only part of the request, so pieces are gathered until the blank line
      // that ends the headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = c.read_some(boost::asio::buffer(buf), ec);
        if (ec || n == 0) break;
        req.append(buf, n);
      }
      // Counted before the answer goes out, so a caller that has its answer finds its request
      // already in the count.
      ++requests_;
      std::this_thread::sleep_for(delay_);
      const std::string resp = "HTTP/1.1 404 Not Found\r\nDate: " + date_ +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::asio::write(c, boost::asio::buffer(resp), ec);
      c.close(ec);
    }
  }

  std::string date_;
  milliseconds delay_;
  // Members are built in declaration order, so io_ must stay before acceptor_, and acceptor_
  // before port_, which is read from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class ServerClockTest : public ::testing::Test {
 protected:
  void SetUp() override { zr::detail::serverClockReset(); }
  // The sources are replaced as well, because the servers they point to end with the test body.
  void TearDown() override {
    zr::detail::serverClockReset();
    zr::setClockSources({});
  }
};

TEST_F(ServerClockTest, ParallelCallersSynchroniseOnceAndLearnTheOffset) {
  // The server claims to be one hour ahead; the status code is not looked at.
  const auto ahead = system_clock::to_time_t(system_clock::now() + hours(1));
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
  // The delay holds the first request open long enough for the other seven callers to arrive
  // during it.
  DateServer server(date, milliseconds(300));
  zr::setClockSources({server.url()});

  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { zr::serverClockEnsureSynced(); });
  for (auto& t : callers) t.join();

  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(zr::serverClockFresh());
  const auto offset = nanoseconds(zr::detail::serverClockOffsetNanos());
  // A minute of slack on either side covers the whole-second Date header and the time the answer
  // takes.
  EXPECT_GT(offset, minutes(59));
  EXPECT_LT(offset, minutes(61));
  EXPECT_NEAR(zr::serverClockNowUnix(), ahead, 2);

  zr::serverClockEnsureSynced();
  EXPECT_EQ(server.requests(), 1) << "a fresh clock is not synchronised again";
}

TEST_F(ServerClockTest, UnparsableDateOrDeadSourceKeepsOldOffset) {
  DateServer bad("yesterday", milliseconds(0));
  const testsupport::ClosedPort closed;
  const auto dead = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  zr::setClockSources({dead, bad.url()});
  zr::serverClockEnsureSynced();
  EXPECT_EQ(bad.requests(), 1) << "the second source is tried after the first fails";
  EXPECT_FALSE(zr::serverClockFresh());
  // Zero is the offset left by the reset in SetUp; neither failed source may change it.
  EXPECT_EQ(zr::detail::serverClockOffsetNanos(), 0);
  EXPECT_NEAR(zr::serverClockNowUnix(), system_clock::to_time_t(system_clock::now()), 1);

  zr::serverClockEnsureSynced();
  EXPECT_EQ(bad.requests(), 2) << "an unsynchronised clock is retried by the next caller";
}

TEST_F(ServerClockTest, LaterSourceSucceedsAfterAnEarlierFails) {
  // This date lacks GMT, so the parser refuses it, as in the table above. The server does answer,
  // which makes this a different failure from a dead port.
  DateServer bad("Sun, 06 Nov 1994 08:49:37", milliseconds(0));
  DateServer good("Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0));
  zr::setClockSources({bad.url(), good.url()});
  zr::serverClockEnsureSynced();
  EXPECT_TRUE(zr::serverClockFresh());
  // The clock follows the source even when it is decades away from the local time.
  EXPECT_NEAR(zr::serverClockNowUnix(), 784111777, 2);
}

}  // namespace
