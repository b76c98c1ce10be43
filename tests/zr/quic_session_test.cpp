// Sessions over QUIC against the simulator's QUIC node: datagram mode and its MTU cap, a
// node without datagrams, the per-node memory sending the next session to a stream, and
// the oversize series that marks a path which never carries the full frames.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "support/session_traffic.h"
#include "support/session_loop.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "zr/quic_carrier.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::flowPackets;
using testsupport::roundTripTask;

// The token is the one mustOpen puts in its URL, and the MTU of 1400 is what the tests compare the
// effective MTU with; change them together.
constexpr const char* kAccounts = R"({"accounts":[
  {"token":"tok-quic","open":{"transport":"quic","tunnel_mtu":1400}}
]})";

// The defaults describe a node that can run datagram mode; a test overrides just the field it is
// about.
struct NodeSetup {
  bool datagrams = true;
  std::uint64_t maxDatagramFrame = 1400;
};

class QuicSessionTest : public ::testing::Test {
 protected:
  void start(NodeSetup n = {}) {
    zr::setClockSources({});
    zr::ResetQUICDatagramUnfit();
    testsupport::trustTestCA();
    auto options = testsupport::tlsSimulatorOptions(kAccounts);
    ASSERT_TRUE(options) << options.error().message();
    auto& o = *options;
    o.quicDatagrams = n.datagrams;
    o.quicMaxDatagramFrame = n.maxDatagramFrame;
    control_ = testsupport::startLoopbackControl(o, true, true);
    ASSERT_TRUE(control_.server) << "no loopback address free for the simulator: " << control_.error;
    ASSERT_NE(control_.server->quicNode(), nullptr);
    common::setLogf([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
      log_cv_.notify_all();
    });
  }

  void TearDown() override {
    common::setLogf(nullptr);
    loop_.finish();
    testsupport::stopLoopbackControl(control_);
    zr::ResetQUICDatagramUnfit();
  }

  std::shared_ptr<zr::Session> mustOpen() {
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/tok-quic");
    EXPECT_TRUE(cfg);
    if (!cfg) return nullptr;
    cfg->TransportPreference = "quic";
    auto r = loop_.open(*cfg);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  // Uses the carrier's own key builder, so marks and log lines match even when the loopback host
  // is an IPv6 literal.
  std::string endpoint() const { return zr::quicEndpointOf(control_.host, control_.server->quicNode()->port()); }

  // One packet per upload in datagram mode, as the packet pump sends them there.
  static std::string roundTrip(const std::shared_ptr<zr::Session>& s, const std::vector<testsupport::Packet>& p) {
    return asio::co_spawn(s->executor(), roundTripTask(s, p, s->QUICDatagramMode() ? 1 : 12), asio::use_future).get();
  }

  // Searches everything logged since start, so a line written before the call counts and returns
  // at once.
  bool waitLog(const std::string& text, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, timeout, [&] {
      return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

  testsupport::SessionLoop loop_;
  testsupport::LoopbackControl control_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
};

TEST_F(QuicSessionTest, DatagramModeCarriesTrafficWithTheMTUCapped) {
  start();
  auto s = mustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Transport, "quic");
  EXPECT_TRUE(s->QUICDatagramMode());
  EXPECT_EQ(s->TunnelMTU, 1400);
  // Datagram mode lowers the effective MTU from 1400 to 1350, while TunnelMTU keeps the account's
  // value.
  EXPECT_EQ(s->EffectiveTunnelMTU(), 1350);
  EXPECT_EQ(roundTrip(s, flowPackets(4, 30)), "ok");
  const auto st = control_.server->quicNode()->stats();
  // 4 flows of 30 packets, one packet per upload, make at least 120 datagrams.
  EXPECT_GE(st.datagrams, 120u);
  EXPECT_EQ(st.streams, 0u);
  EXPECT_EQ(s->QUICDatagramOversize(), 0u);
}

TEST_F(QuicSessionTest, NodeWithoutDatagramsGetsAStreamAndNoCap) {
  start({.datagrams = false});
  auto s = mustOpen();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->QUICDatagramMode());
  EXPECT_EQ(s->EffectiveTunnelMTU(), 1400);
  EXPECT_EQ(roundTrip(s, flowPackets(4, 30)), "ok");
  EXPECT_EQ(control_.server->quicNode()->stats().streams, 1u);
  EXPECT_EQ(control_.server->quicNode()->stats().datagrams, 0u);
}

TEST_F(QuicSessionTest, AnEndpointMarkedUnfitGetsAStreamUntilReset) {
  start();
  // Marked before opening, because the choice between datagrams and a stream is made when the
  // session opens.
  zr::markQUICDatagramUnfit(endpoint(), std::chrono::steady_clock::now());
  auto s = mustOpen();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->QUICDatagramMode());
  EXPECT_TRUE(waitLog("zr: quic: узел " + endpoint() +
                      " недавно не понёс полный пакет датаграммой — открываю поток"));
  EXPECT_EQ(roundTrip(s, flowPackets(2, 10)), "ok");
  zr::ResetQUICDatagramUnfit();
  auto again = mustOpen();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->QUICDatagramMode());
}

// A node whose DATAGRAM frames stop short of the session's full frames: small packets go
// through, full ones are refused for 15 seconds, then the endpoint is marked, the
// connection closes, and the next session to it uses a stream.
TEST_F(QuicSessionTest, PersistentOversizeMarksTheEndpointAndClosesTheConnection) {
  start({.maxDatagramFrame = 900});
  auto s = mustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->QUICDatagramMode());
  EXPECT_EQ(roundTrip(s, flowPackets(1, 3)), "ok");  // small frames fit
  // The 1200-byte payload alone exceeds the node's 900-byte limit, yet the packet stays under the
  // 1350 cap, so it is the node's limit that refuses it.
  const auto big = testpackets::udp(testsupport::kTunnel, testsupport::kRemote, 40000, 53,
                                    testsupport::Packet(1200, 7));
  const common::ByteView view(big);
  const auto until = std::chrono::steady_clock::now() + 25s;
  bool marked = false;
  // The one-second wait for the log also paces the sends. Refusals about a second apart stay
  // within one oversize series, which marks the endpoint once it spans 15 seconds; the 25-second
  // bound leaves room for that.
  while (!marked && std::chrono::steady_clock::now() < until) {
    auto st = asio::co_spawn(s->executor(), s->SendUploadBatch(std::span(&view, 1)), asio::use_future).get();
    // A refused oversize packet is not reported as a send error. An error here means the sender
    // has already stopped, so the loop ends and the log check below decides.
    if (!st) {
      EXPECT_TRUE(common::Is(st.error(), zr::ErrQUICSenderStopped)) << st.error().message();
      break;
    }
    marked = waitLog("zr: quic-путь не несёт полный пакет", 1s);
  }
  ASSERT_TRUE(waitLog("zr: quic-путь не несёт полный пакет (предел ", 10s));
  EXPECT_TRUE(waitLog("байт) дольше 15s — закрываю соединение, следующая попытка к " + endpoint() +
                      " пойдёт потоком (oversize="));
  // With one refusal at the start and about one a second after it, a 15-second series holds at
  // least 15.
  EXPECT_GE(s->QUICDatagramOversize(), 15u);
  EXPECT_TRUE(zr::quicDatagramUnfitFor(endpoint(), std::chrono::steady_clock::now()));
  // The connection is closed: the reader fails, and sends fail at once.
  s->setDataDeadline(std::chrono::steady_clock::now() + 5s);
  auto f = asio::co_spawn(s->executor(), s->ReadFrame(), asio::use_future).get();
  EXPECT_FALSE(f);
  // This time the carrier set the mark itself, and the new session has to honour it.
  auto again = mustOpen();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->QUICDatagramMode());
  EXPECT_EQ(roundTrip(again, flowPackets(1, 3)), "ok");
}

}  // namespace
