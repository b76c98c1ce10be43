// The batch sender over a real UDP session with the simulator's node: how packets waiting
// in the queue are grouped into frames, and what the statistics count.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "client/pumps.h"
#include "support/packets.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "testnode/udp_node.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The test body stays on the main thread, hands coroutines to io_, which runs on thread_, and
// blocks on futures for their results.
class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    auto accounts = testnode::Accounts::parse(
        R"({"accounts":[{"token":"tok-batch","open":{"tunnel_ip":"10.8.0.2","tunnel_mtu":1400}}]})");
    ASSERT_TRUE(accounts) << accounts.error().message();
    testnode::ControlServer::Options o;
    o.accounts = *accounts;
    control_ = testsupport::startLoopbackControl(o, false, true);
    ASSERT_TRUE(control_.server) << control_.error;
    // The loop must be running before the session is opened: the get() below waits for a coroutine
    // that only this thread can advance.
    thread_ = std::thread([this] { io_.run(); });
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/tok-batch");
    ASSERT_TRUE(cfg);
    cfg->TransportPreference = "udp";
    auto s = asio::co_spawn(io_, zr::Open(*cfg), asio::use_future).get();
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
  }
  // The session is closed while the loop still runs. Only then is the work guard released, which
  // lets run() return and the thread be joined; the server goes last. The checks for null and
  // joinable cover a SetUp that stopped halfway.
  void TearDown() override {
    if (session_) (void)session_->Close();
    session_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    testsupport::stopLoopbackControl(control_);
  }

  std::uint64_t framesOpened() { return control_.server->udpNode()->counters(session_->SessionID)->opened; }

  testsupport::LoopbackControl control_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<zr::Session> session_;
};

TEST_F(BatchWriterTest, ThirteenWaitingPacketsLeaveAsTwelveAndOne) {
  const std::uint8_t src[4] = {10, 8, 0, 2}, dst[4] = {198, 51, 100, 7};
  // Room for 256 means the thirteen pushes fit although nothing reads the queue yet.
  client::PacketQueue queue(session_->executor(), 256);
  std::stop_source stop;
  std::size_t bytes = 0;
  for (std::uint16_t i = 0; i < 13; ++i) {
    auto p = testpackets::icmpEcho(src, dst, 0x77, i);
    bytes += p.size();
    ASSERT_TRUE(queue.push(client::PacketPool::shared().take(p), stop.get_token()));
  }
  // Closing before the writer starts gives it a finite job: it can drain the thirteen packets and
  // end, which the get() below waits for.
  queue.close();
  const auto before = framesOpened();
  std::uint64_t uploaded = 0;
  {
    // With a period of one hour no timed report interferes; the total arrives through the report
    // that stop() sends.
    client::StatsTracker tracker([&](const client::Stats& s) { uploaded = s.UploadedBytes; }, std::chrono::hours(1));
    client::ReportQueue reports;
    asio::co_spawn(session_->executor(), client::batchWriter(stop.get_token(), session_, tracker, queue, reports),
                   asio::use_future)
        .get();
    EXPECT_FALSE(reports.tryTake()) << "nothing failed";
    tracker.stop();
  }
  EXPECT_EQ(uploaded, bytes) << "the statistics count the packets' bytes";

  // Every echo comes back: then the node has opened everything that was sent.
  std::size_t answered = 0;
  // Packets are counted, not frames, because replies may come singly or in batches. Frames of
  // other types are passed over.
  while (answered < 13) {
    auto f = asio::co_spawn(session_->executor(), session_->ReadFrame(), asio::use_future).get();
    ASSERT_TRUE(f) << f.error().message();
    if (f->type == zr::kFrameIPv4BatchReply) {
      ASSERT_TRUE(zr::ForEachIPv4BatchPacket(f->payload, [&](common::ByteView) {
        ++answered;
        return common::Status{};
      }));
    } else if (f->type == zr::kFrameIPv4Reply) {
      ++answered;
    }
  }
  // Sent one by one, the packets would have cost 13 frames. The earlier count is subtracted to
  // leave out frames from before the writer ran.
  EXPECT_EQ(framesOpened() - before, 2u) << "one batch frame of 12 and one single packet";
}

}  // namespace
