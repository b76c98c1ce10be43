// Sessions over the stream carriers end to end against the simulator: TCP lanes (one and
// several), lane death, redial and its failures, the loss of every lane, Close during a
// redial wait, and the WebSocket data stream.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "support/packets.h"
#include "support/session_traffic.h"
#include "support/session_loop.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "testnode/data_sessions.h"
#include "testnode/stream_node.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"
#include "zr/stream_carrier.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using testsupport::flowPackets;
using testsupport::roundTripTask;

constexpr const char* kAccounts = R"({"accounts":[
  {"token":"tok-tcp","open":{"transport":"tcp"}},
  {"token":"tok-lanes","open":{"transport":"tcp","data_conn_count":4}},
  {"token":"tok-lanes-12","open":{"transport":"tcp","data_conn_count":12}},
  {"token":"tok-lanes-unasked","open":{"transport":"tcp","data_conn_count":4,"data_features":["ipv4_reply_batch_v1"]}},
  {"token":"tok-ws","open":{"transport":"ws"}},
  {"token":"tok-https","profile":{"server_caps":["node_endpoints_v1","https_split_v1"]},
   "open":{"transport":"https","server_caps":["node_endpoints_v1","https_split_v1"]}}
]})";

// The simulator in process with its UDP node and TCP data listener, the WebSocket listener
// with the test CA's certificate, and an io thread for the sessions. Log lines are kept and
// announced, so a test waits for a line instead of sleeping.
class StreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    testsupport::trustTestCA();
    auto options = testsupport::tlsSimulatorOptions(kAccounts);
    ASSERT_TRUE(options) << options.error().message();
    control_ = testsupport::startLoopbackControl(*options, true, true);
    ASSERT_TRUE(control_.server) << "no loopback address free for the simulator: " << control_.error;
    ASSERT_NE(control_.server->streamNode(), nullptr);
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
    zr::detail::setLaneRedialDelaysForTesting({});
  }

  std::shared_ptr<zr::Session> mustOpen(const std::string& token, const std::string& preference = "tcp") {
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/" + token);
    EXPECT_TRUE(cfg);
    if (!cfg) return nullptr;
    cfg->TransportPreference = preference;
    if (preference == "https") {
      // HTTPS Split speaks to a node name (the certificate's) pinned to an address.
      cfg->DialAddr = cfg->Host;
      cfg->Host = "node.test";
    }
    auto r = loop_.open(*cfg);
    EXPECT_TRUE(r) << token << ": " << r.error().message();
    return r ? *r : nullptr;
  }

  // Runs task on the session's strand. One that has not ended after 20 s fails the test and
  // is ended by closing the session, so a regression costs seconds, not the test timeout.
  template <typename T>
  static T on(const std::shared_ptr<zr::Session>& s, zr::Task<T> task) {
    auto f = asio::co_spawn(s->executor(), std::move(task), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the session's operation did not end within 20 s; closing the session";
      (void)s->Close();
    }
    return f.get();
  }

  static std::string roundTrip(const std::shared_ptr<zr::Session>& s, const std::vector<Packet>& packets) {
    return on(s, roundTripTask(s, packets));
  }

  testnode::DataSessions& node() { return *control_.server->dataSessions(); }
  testnode::StreamNode& streams() { return *control_.server->streamNode(); }

  // Waits for a log line that contains text; false after 10 s.
  bool waitLog(const std::string& text) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, 10s, [&] {
      return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }
  std::vector<std::string> logLines(const std::string& containing) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testsupport::SessionLoop loop_;
  testsupport::LoopbackControl control_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
};

TEST_F(StreamSessionTest, LaneCountsFollowTheNegotiation) {
  struct Case {
    const char* token;
    int lanes;
  };
  for (const auto& c : std::vector<Case>{{"tok-tcp", 1}, {"tok-lanes", 4}, {"tok-lanes-12", 8}, {"tok-lanes-unasked", 1}}) {
    SCOPED_TRACE(c.token);
    auto s = mustOpen(c.token);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Transport, "tcp");
    EXPECT_EQ(s->DataLanes(), c.lanes);
    EXPECT_EQ(s->LiveLanes(), c.lanes);
    EXPECT_EQ(s->UploadLaneCount(), c.lanes);
    EXPECT_EQ(s->ServerIPv4()->to_string(), control_.host);
    EXPECT_EQ(roundTrip(s, flowPackets(16, 4)), "ok");
    // A lane joins its session at the node with its first frame: a warm-up, or traffic.
    EXPECT_TRUE(node().waitFor(s->SessionID, [&](const auto& k) { return k.lanesLive == std::uint64_t(c.lanes); }, 5s));
  }
}

TEST_F(StreamSessionTest, AReadDeadlineWhileTheLaneReadersRunKillsNoLane) {
  auto s = mustOpen("tok-lanes");
  ASSERT_TRUE(s);
  ASSERT_EQ(roundTrip(s, flowPackets(16, 2)), "ok");
  // Reads until one times out (answers to the warm-ups may still come first), twice.
  for (int i = 0; i < 2; ++i) {
    const auto quiet = on(s, [](std::shared_ptr<zr::Session> t) -> zr::Task<common::Status> {
      for (int n = 0; n < 16; ++n) {
        t->setDataDeadline(std::chrono::steady_clock::now() + 50ms);
        auto f = co_await t->ReadFrame();
        t->setDataDeadline({});
        if (!f) co_return std::move(f).error();
      }
      co_return common::Status{};
    }(s));
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(common::Is(quiet.error(), common::ErrTimeout)) << quiet.error().message();
  }
  EXPECT_EQ(s->LiveLanes(), 4);
  EXPECT_EQ(roundTrip(s, flowPackets(16, 4)), "ok") << "the fan-in works on after timed-out reads";
  EXPECT_TRUE(logLines(" died: ").empty());
}

TEST_F(StreamSessionTest, AKilledLaneIsRedialledAndCarriesTrafficAgain) {
  zr::detail::setLaneRedialDelaysForTesting({50ms, 100ms, 200ms, 400ms, 800ms, 1600ms});
  auto s = mustOpen("tok-lanes");
  ASSERT_TRUE(s);
  ASSERT_EQ(roundTrip(s, flowPackets(16, 2)), "ok");  // the lane readers run from here on
  // New connections are refused for a while: the first redials fail, a later one succeeds.
  streams().refuseFor(150ms);
  ASSERT_TRUE(streams().killLane(s->SessionID, 2));
  ASSERT_TRUE(waitLog("redialed (live=4/4)")) << fmt::format("{}", fmt::join(logLines("data lane"), "\n"));
  const auto died = logLines(" died: ");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_TRUE(died[0].starts_with("data lane ") && died[0].ends_with(" (live=3)")) << died[0];
  EXPECT_TRUE(died[0].find("/4 died: ") != std::string::npos) << died[0];
  const auto failed = logLines(" redial failed: ");
  ASSERT_FALSE(failed.empty()) << "the listener was closed for the first redials";
  EXPECT_TRUE(failed[0].find("connection refused") != std::string::npos) << failed[0];
  EXPECT_EQ(s->LaneDeaths(), 1u);
  EXPECT_EQ(s->LaneRedials(), 1u);
  EXPECT_EQ(s->LiveLanes(), 4);
  EXPECT_TRUE(node().waitFor(s->SessionID, [](const auto& k) { return k.lanesAccepted == 5 && k.lanesLive == 4; }, 5s));
  EXPECT_EQ(roundTrip(s, flowPackets(16, 4)), "ok");
}

TEST_F(StreamSessionTest, LosingEveryLaneEndsTheReaderWithNoRedialLeft) {
  zr::detail::setLaneRedialDelaysForTesting({20ms});
  auto s = mustOpen("tok-lanes");
  ASSERT_TRUE(s);
  ASSERT_EQ(roundTrip(s, flowPackets(8, 1)), "ok");
  EXPECT_EQ(streams().killLanes(s->SessionID), 4u);
  // Answers already on their way (to the warm-ups, say) come first.
  auto err = on(s, s->ReadFrame());
  for (int i = 0; i < 16 && err; ++i) err = on(s, s->ReadFrame());
  ASSERT_FALSE(err);
  EXPECT_EQ(s->LiveLanes(), 0);
  // Nothing is redialled for a session that has lost its last lane, and no task waits.
  (void)on(s, [](std::shared_ptr<zr::Session>) -> zr::Task<int> { co_return 0; }(s));
  EXPECT_EQ(s->LaneRedialsPending(), 0);
  const auto died = logLines(" died: ");
  ASSERT_EQ(died.size(), 4u) << fmt::format("{}", fmt::join(died, "\n"));
  EXPECT_TRUE(died.back().ends_with(" (live=0)")) << died.back();
  EXPECT_TRUE(died.back().find(err.error().message()) != std::string::npos)
      << "the last lane's error is what the reader gets: " << err.error().message();
  EXPECT_TRUE(logLines("redialed").empty());
  const auto sent = on(s, s->Ping());
  EXPECT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "tcp data connection is not established: all lanes are dead");
}

TEST_F(StreamSessionTest, CloseDuringARedialWaitDialsNothing) {
  zr::detail::setLaneRedialDelaysForTesting({60s});
  auto s = mustOpen("tok-lanes");
  ASSERT_TRUE(s);
  ASSERT_EQ(roundTrip(s, flowPackets(8, 1)), "ok");
  ASSERT_TRUE(streams().killLane(s->SessionID, 1));
  ASSERT_TRUE(waitLog(" died: "));
  EXPECT_EQ(s->LaneRedialsPending(), 1);
  const auto connections = streams().stats().connections;
  (void)s->Close();
  // The wait ends with the session; the task is gone without a dial.
  for (int i = 0; i < 500 && s->LaneRedialsPending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->LaneRedialsPending(), 0);
  EXPECT_EQ(streams().stats().connections, connections) << "a lane was dialled after Close";
  EXPECT_TRUE(logLines("redial").empty()) << fmt::format("{}", fmt::join(logLines("redial"), "\n"));
}

TEST_F(StreamSessionTest, WebSocketStreamCarriesTheSession) {
  auto s = mustOpen("tok-ws", "ws");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Transport, "ws");
  EXPECT_EQ(s->DataLanes(), 1);
  EXPECT_EQ(s->UploadLaneCount(), 1);
  EXPECT_EQ(roundTrip(s, flowPackets(4, 8)), "ok");
  EXPECT_TRUE(node().waitFor(s->SessionID, [](const auto& k) { return k.lanesAccepted == 1; }, 5s));
}

// Every disconnect of the WebSocket data stream tells the node with a close frame (opcode 8,
// empty payload) before the connection goes, and a read waiting meanwhile ends with the close.
TEST_F(StreamSessionTest, WebSocketStreamEndsWithACloseFrame) {
  for (const bool readWaiting : {false, true}) {
    SCOPED_TRACE(readWaiting ? "a read waiting" : "idle");
    auto s = mustOpen("tok-ws", "ws");
    ASSERT_TRUE(s);
    ASSERT_EQ(roundTrip(s, flowPackets(2, 2)), "ok");
    std::future<common::Result<zr::Frame>> read;
    if (readWaiting) read = asio::co_spawn(s->executor(), s->ReadFrame(), asio::use_future);
    (void)s->Close();
    if (readWaiting) {
      ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read outlived the close";
      EXPECT_FALSE(read.get());
    }
    EXPECT_TRUE(node().waitFor(s->SessionID, [](const auto& k) { return k.closeFrames == 1 && k.lanesLive == 0; }, 10s))
        << "closeFrames=" << node().counters(s->SessionID)->closeFrames;
  }
}

TEST_F(StreamSessionTest, HTTPSSplitCarriesTheSession) {
  auto s = mustOpen("tok-https", "https");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Transport, "https");
  EXPECT_EQ(s->ServerIPv4()->to_string(), control_.host) << "the pinned address";
  EXPECT_EQ(roundTrip(s, flowPackets(8, 8)), "ok");
  // Enough to need several POSTs.
  EXPECT_EQ(roundTrip(s, flowPackets(64, 8)), "ok");
}

}  // namespace
