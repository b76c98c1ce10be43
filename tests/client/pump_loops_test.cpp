// The packet pumps and the watchdog over real sessions against the simulator in process: a
// recording device stands in for the adapter, so a test sees what the inbound pump writes,
// feeds what the outbound pump reads and looks at the statistics; and nodes that stop
// reading the data connection while the device keeps uploading.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "client/pumps.h"
#include "common/log.h"
#include "support/packets.h"
#include "support/session_loop.h"
#include "support/test_support.h"
#include "testnode/accounts.h"
#include "zr/quic_carrier.h"
#include "zr/stream_carrier.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kTunnel4[4] = {10, 8, 0, 2};
constexpr std::uint8_t kRemote4[4] = {198, 51, 100, 7};
constexpr std::uint8_t kTunnel6[16] = {0xfd, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::uint8_t kRemote6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

// The IPv6 sessions get, before each reply, a packet for another address and a 1360-byte
// one for the tunnel address (the ipv6_probes fault). The stall sessions' node stops
// reading the data connection after the first frame (the probe's ping).
constexpr const char* kAccounts = R"({"accounts":[
  {"token":"tok-v6","open":{"transport":"udp","tunnel_mtu":1400,"ipv6":{},"faults":{"ipv6_probes":1}}},
  {"token":"tok-v6-quic","open":{"transport":"quic","tunnel_mtu":1400,"ipv6":{},
                                 "faults":{"ipv6_probes":1}}},
  {"token":"tok-stall-tcp","open":{"transport":"tcp","tunnel_mtu":1400,"faults":{"stall":{"after":1}}}},
  {"token":"tok-stall-lanes","open":{"transport":"tcp","tunnel_mtu":1400,"data_conn_count":4,
                                     "faults":{"stall":{"after":1,"lane":0}}}},
  {"token":"tok-stall-ws","open":{"transport":"ws","tunnel_mtu":1400,"faults":{"stall":{"after":1}}}},
  {"token":"tok-stall-quic","open":{"transport":"quic","tunnel_mtu":1400,"faults":{"stall":{"after":1}}}},
  {"token":"tok-ws","open":{"transport":"ws","tunnel_mtu":1400}}
]})";

// The adapter of a test: Read hands out what the test offered (or, in a loop, the packets
// it was told to repeat), Write records every packet.
class RecordingDevice final : public client::PacketDevice {
 public:
  void offer(std::vector<Packet> packets) {
    {
      std::lock_guard lock(mu_);
      for (auto& p : packets) in_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  // Read never runs dry: these go out again and again.
  void repeat(std::vector<Packet> packets) {
    {
      std::lock_guard lock(mu_);
      loop_ = std::move(packets);
    }
    cv_.notify_all();
  }

  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty() || !loop_.empty(); });
    if (closed_) return common::ErrClosed;
    std::size_t n = 0;
    for (; n < bufs.size() && n < sizes.size(); ++n) {
      Packet p;
      if (!in_.empty()) {
        p = std::move(in_.front());
        in_.pop_front();
      } else if (!loop_.empty()) {
        p = loop_[next_++ % loop_.size()];
      } else {
        break;
      }
      std::copy(p.begin(), p.end(), bufs[n].begin() + std::ptrdiff_t(offset));
      sizes[n] = p.size();
    }
    return n;
  }
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
    {
      std::lock_guard lock(mu_);
      for (const auto& b : bufs) written_.emplace_back(b.begin() + std::ptrdiff_t(offset), b.end());
    }
    cv_.notify_all();
    return bufs.size();
  }
  common::Result<int> MTU() override { return 1400; }
  common::Result<std::string> Name() override { return std::string("recording"); }
  client::DeviceEvents& Events() override { return events_; }
  int BatchSize() override { return 16; }
  common::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }

  // Waits (10 s at most) until pred holds for what was written.
  bool waitWritten(const std::function<bool(const std::vector<Packet>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(written_); });
  }
  std::vector<Packet> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;
  std::vector<Packet> loop_;
  std::size_t next_ = 0;
  std::vector<Packet> written_;
  bool closed_ = false;
  client::DeviceEvents events_;
};

// The first report, or none after timeout.
std::optional<common::Error> waitReport(client::ReportQueue& q, std::chrono::seconds timeout) {
  std::stop_source expired;
  std::jthread timer([&](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, own, timeout, [] { return false; });
    expired.request_stop();
  });
  return q.wait(expired.get_token());
}

bool destinedTo(const Packet& p, const std::uint8_t* addr, std::size_t n) {
  const std::size_t at = n == 4 ? 16 : 24;
  return p.size() >= at + n && std::equal(addr, addr + n, p.begin() + std::ptrdiff_t(at));
}

// The simulator, an io thread for the sessions, and a run's pumps over a recording device.
class PumpLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    zr::ResetQUICDatagramUnfit();
    testsupport::trustTestCA();
    common::setLogf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
  }
  bool logged(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  void TearDown() override {
    common::setLogf(nullptr);
    loop_.finish();
    testsupport::stopLoopbackControl(control_);
    zr::ResetQUICDatagramUnfit();
    zr::detail::setWriteStallLimitForTesting({});
  }

  void startNode(bool quicDatagrams = true) {
    auto options = testsupport::tlsSimulatorOptions(kAccounts);
    ASSERT_TRUE(options) << options.error().message();
    options->quicDatagrams = quicDatagrams;
    control_ = testsupport::startLoopbackControl(*options, true, true);
    ASSERT_TRUE(control_.server) << "no loopback address free for the simulator: " << control_.error;
  }

  std::shared_ptr<zr::Session> open(const std::string& token, const std::string& transport) {
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/" + token);
    EXPECT_TRUE(cfg);
    if (!cfg) return nullptr;
    cfg->TransportPreference = transport;
    cfg->IPv6Capable = true;
    auto r = loop_.open(*cfg);
    EXPECT_TRUE(r) << token << ": " << r.error().message();
    return r ? *r : nullptr;
  }

  testnode::DataSessions& node() { return *control_.server->dataSessions(); }

  testsupport::SessionLoop loop_;
  testsupport::LoopbackControl control_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A run's pumps over a device, with the statistics a test can ask for.
struct Pumps {
  Pumps(client::PacketDevice& dev, std::shared_ptr<zr::Session> s)
      : device(dev),
        session(std::move(s)),
        tracker([this](const client::Stats& st) {
          std::lock_guard lock(mu);
          last = st;
        }, std::chrono::hours(1)) {
    tasks = client::startDataPumps(stop.get_token(), device, session, tracker, [](std::string_view) {},
                                   client::DirectRouteHook([](std::string_view) {}));
  }
  ~Pumps() { end(); }
  void end() {
    if (!tasks) return;
    stop.request_stop();
    (void)session->Close();
    (void)device.Close();
    tasks->wait();
    tasks.reset();
  }
  client::Stats stats() {
    tracker.emit();
    std::lock_guard lock(mu);
    return last;
  }

  client::PacketDevice& device;
  std::shared_ptr<zr::Session> session;
  std::mutex mu;
  client::Stats last;
  client::StatsTracker tracker;
  std::stop_source stop;
  std::unique_ptr<client::dataPumps> tasks;
};

// Over UDP: what the node echoes is written to the device and counted as downloaded; an
// IPv6 packet for the tunnel address is written, one for another address is not; what the
// device hands over is counted as uploaded.
TEST_F(PumpLoopsTest, BothLoopsCarryAndCountIPv4AndIPv6AndRefuseMisaddressedIPv6) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  auto s = open("tok-v6", "udp");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->IPv6) << "the session negotiated IPv6";
  RecordingDevice dev;
  Pumps pumps(dev, s);
  const Packet v4 = testpackets::udp(kTunnel4, kRemote4, 40000, 53, Packet(300, 4));
  const Packet v6 = testpackets::udp6(kTunnel6, kRemote6, 40001, 53, Packet(200, 6));
  dev.offer({v4, v6});

  const auto echoed = [](const std::vector<Packet>& w, const std::uint8_t* addr, std::size_t n, std::size_t size) {
    return std::any_of(w.begin(), w.end(), [&](const Packet& p) { return p.size() == size && destinedTo(p, addr, n); });
  };
  ASSERT_TRUE(dev.waitWritten([&](const auto& w) {
    return echoed(w, kTunnel4, 4, v4.size()) && echoed(w, kTunnel6, 16, v6.size());
  })) << "the echoes reached the device";
  std::uint8_t other[16];
  std::copy(kTunnel6, kTunnel6 + 16, other);
  other[15] ^= 0x01;
  const auto w = dev.written();
  EXPECT_TRUE(echoed(w, kTunnel6, 16, 1360)) << "a 1360-byte IPv6 packet fits the session's MTU of 1400";
  EXPECT_FALSE(std::any_of(w.begin(), w.end(), [&](const Packet& p) { return destinedTo(p, other, 16); }))
      << "an IPv6 packet for another address reached the device";

  // Once the pumps are done, every write has been counted.
  pumps.end();
  std::uint64_t down = 0;
  for (const auto& p : dev.written()) down += p.size();
  const auto st = pumps.stats();
  EXPECT_EQ(st.DownloadedBytes, down) << "every written packet counted, nothing else";
  EXPECT_EQ(st.UploadedBytes, v4.size() + v6.size());
}

// Over QUIC datagrams IPv6 packets are capped at 1350 bytes both ways, below the session's
// MTU of 1400: the outbound pump drops a larger one, the inbound pump does not write the
// node's 1360-byte probe.
TEST_F(PumpLoopsTest, QuicDatagramsCapIPv6At1350BytesBothWays) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  auto s = open("tok-v6-quic", "quic");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->QUICDatagramMode());
  ASSERT_TRUE(s->IPv6);
  RecordingDevice dev;
  Pumps pumps(dev, s);
  const Packet fits = testpackets::udp6(kTunnel6, kRemote6, 40001, 53, Packet(1350 - 48, 1));
  const Packet over = testpackets::udp6(kTunnel6, kRemote6, 40002, 53, Packet(1351 - 48, 2));
  ASSERT_EQ(fits.size(), 1350u);
  // The path must first carry full-size datagrams; until then a datagram may be refused.
  bool carried = false;
  for (int i = 0; i < 20 && !carried; ++i) {
    dev.offer({fits});
    carried = dev.waitWritten([&](const auto& w) {
      return std::any_of(w.begin(), w.end(), [&](const Packet& p) { return p.size() == fits.size(); });
    });
  }
  ASSERT_TRUE(carried) << "a 1350-byte IPv6 packet went there and back";
  const auto answeredBefore = node().counters(s->SessionID)->packetsAnswered;
  dev.offer({over, fits});
  // The packet after it comes back, so the larger one had its chance to go.
  const auto fitsEchoes = [&](const std::vector<Packet>& w) {
    return std::count_if(w.begin(), w.end(), [&](const Packet& p) { return p.size() == fits.size(); });
  };
  const auto before = fitsEchoes(dev.written());
  ASSERT_TRUE(dev.waitWritten([&](const auto& w) { return fitsEchoes(w) > before; }));
  EXPECT_EQ(node().counters(s->SessionID)->packetsAnswered, answeredBefore + 1)
      << "the 1351-byte packet was sent over QUIC datagrams";
  EXPECT_FALSE(logged("Отправка в канал данных не удалась"))
      << "the outbound pump handed the session a packet it cannot send: enough of them end the run";
  const auto w = dev.written();
  EXPECT_FALSE(std::any_of(w.begin(), w.end(), [](const Packet& p) { return p.size() > 1350; }))
      << "an IPv6 packet above 1350 bytes from the node was written";
}

}  // namespace

namespace {

// Uploads of 1200 bytes in 64 flows; with lane0, only the flows the session puts on lane 0.
std::vector<Packet> uploads(const zr::Session& s, bool lane0) {
  std::vector<Packet> out;
  for (std::uint16_t port = 40000; port < 40064; ++port) {
    Packet p = testpackets::udp(kTunnel4, kRemote4, port, 9, Packet(1200, std::uint8_t(port)));
    if (!lane0 || s.UploadLaneOf(p) == 0) out.push_back(std::move(p));
  }
  return out;
}

// Ends the pumps, failing the test when they do not end within 20 s.
void endWithin(Pumps& p) {
  auto done = std::async(std::launch::async, [&p] { p.end(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the pumps did not end";
}

// A node takes the data connection (a single lane, lane 0 of four, the WebSocket stream, the
// QUIC stream) and then stops reading while the device keeps uploading: writes block, yet
// the watchdog still ends the run with the silence report 30-33 s after the last frame
// received, every pump ends, and the next attempt opens a session again.
TEST_F(PumpLoopsTest, ANodeThatStopsReadingEndsTheRunWithTheSilenceReport) {
  ASSERT_NO_FATAL_FAILURE(startNode(false));  // QUIC as one stream
  struct Case {
    const char* token;
    const char* transport;
    bool lanes;
  };
  const std::vector<Case> cases{{"tok-stall-tcp", "tcp", false},
                                {"tok-stall-lanes", "tcp", true},
                                {"tok-stall-ws", "ws", false},
                                {"tok-stall-quic", "quic", false}};
  struct Run {
    std::shared_ptr<zr::Session> session;
    RecordingDevice device;
    std::unique_ptr<Pumps> pumps;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto r = std::make_unique<Run>();
    r->session = open(c.token, c.transport);
    ASSERT_TRUE(r->session) << c.token;
    ASSERT_EQ(r->session->DataLanes(), c.lanes ? 4 : 1) << c.token;
    r->device.repeat(uploads(*r->session, c.lanes));
    r->pumps = std::make_unique<Pumps>(r->device, r->session);
    runs.push_back(std::move(r));
  }
  // The four wait at once, so the test takes one silence, not four.
  std::vector<std::future<std::pair<std::optional<common::Error>, std::chrono::system_clock::duration>>> reports;
  for (auto& r : runs) {
    reports.push_back(std::async(std::launch::async, [run = r.get()] {
      auto report = waitReport(run->pumps->tasks->errCh, 45s);
      const auto at = std::chrono::system_clock::now();
      // As the run does at its first report: every task is told to stop.
      run->pumps->stop.request_stop();
      return std::make_pair(report, at - run->session->DataActivity().first);
    }));
  }
  // All reports first: ending a run and opening the next one meanwhile would load the
  // threads the other watchdogs tick on.
  std::vector<std::pair<std::optional<common::Error>, std::chrono::system_clock::duration>> got;
  for (auto& f : reports) got.push_back(f.get());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].token);
    const auto& [report, silence] = got[i];
    ASSERT_TRUE(report) << "no report within 45 s: the watchdog is held";
    // The watchdog ticks every 3 s: 30-33 s, with a second of slack for a loaded machine.
    // (No std::regex: GCC 12 warns inside it under the sanitizers.)
    const std::string& m = report->message();
    const std::string prefix = "data path silent for 3";
    EXPECT_TRUE(m.size() == prefix.size() + 2 && m.rfind(prefix, 0) == 0 && m[prefix.size()] >= '0' &&
                m[prefix.size()] <= '4' && m.back() == 's')
        << m;
    EXPECT_GE(silence, 30s);
    EXPECT_LT(silence, 34s + 500ms);
    EXPECT_GT(node().counters(runs[i]->session->SessionID)->lanesLive, 0u) << "the node kept the connection open";
    ASSERT_NO_FATAL_FAILURE(endWithin(*runs[i]->pumps));
    EXPECT_TRUE(open(cases[i].token, cases[i].transport)) << "the next attempt connects";
  }
}

// A write the node does not take within the stall limit (1 s here) fails its carrier: a
// single stream ends the run with the stall, a lane dies and is redialled while the others
// carry on, and the frames of its flows travel again.
TEST_F(PumpLoopsTest, AWriteBlockedPastTheStallLimitFailsItsCarrier) {
  ASSERT_NO_FATAL_FAILURE(startNode(false));
  zr::detail::setWriteStallLimitForTesting(1s);
  zr::detail::setLaneRedialDelaysForTesting({50ms});
  {
    auto s = open("tok-stall-tcp", "tcp");
    ASSERT_TRUE(s);
    RecordingDevice dev;
    dev.repeat(uploads(*s, false));
    Pumps pumps(dev, s);
    auto report = waitReport(pumps.tasks->errCh, 20s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->message(), "data write stalled for 1s");
    EXPECT_TRUE(common::Is(*report, common::ErrTimeout));
    ASSERT_NO_FATAL_FAILURE(endWithin(pumps));
  }
  auto s = open("tok-stall-lanes", "tcp");
  ASSERT_TRUE(s);
  RecordingDevice dev;
  const auto lane0 = uploads(*s, true);
  ASSERT_FALSE(lane0.empty());
  dev.repeat(lane0);
  Pumps pumps(dev, s);
  ASSERT_TRUE(node().waitFor(s->SessionID, [](const auto& c) { return c.lanesAccepted == 5; }, 20s))
      << "lane 0 was not redialled";
  EXPECT_TRUE(logged("data lane 0/4 died: data write stalled for 1s (live=3)"));
  // Lane 0's flows reach the node again over the new connection and come back.
  dev.repeat({});
  const auto before = dev.written().size();
  dev.offer({lane0.front()});
  EXPECT_TRUE(dev.waitWritten([&](const auto& w) { return w.size() > before; }));
  EXPECT_FALSE(pumps.tasks->errCh.tryTake()) << "the run went on";
  zr::detail::setLaneRedialDelaysForTesting({});
}

}  // namespace
