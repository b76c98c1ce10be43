// The stream node forwarding a session through a real TUN device: the node runs in a
// network namespace of its own, the kernel there answers through a UDP echo socket on the
// TUN's address, and what it routes back reaches the client over the session's lanes, each
// flow on one lane and in order. Needs root and fails without it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "platform/linux/netns.h"
#include "raw_client.h"
#include "support/packets.h"
#include "support/test_support.h"
#include "testnode/control_server.h"

namespace {

using namespace std::chrono_literals;
using platform::linuxos::NetNamespace;
using rawclient::Bytes;

constexpr std::uint8_t kClient[4] = {10, 78, 0, 2};
constexpr std::uint8_t kGateway[4] = {10, 78, 0, 1};
constexpr std::uint16_t kEchoPort = 7777;
constexpr std::uint8_t kPing = 0x01, kPong = 0x81, kIPv4 = 0x02, kIPv4Reply = 0x82, kIPv4BatchReply = 0x83;

// A UDP socket on the TUN's address that sends every datagram back.
class Echo {
 public:
  explicit Echo(const NetNamespace& ns) {
    // The socket is made inside ns.run because kGateway exists only in that namespace and a bind
    // elsewhere would fail. The thread keeps a reference to ns, so the namespace has to outlive
    // this object.
    thread_ = std::thread([this, &ns] {
      (void)ns.run([this] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        std::memcpy(&a.sin_addr, kGateway, 4);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // The bind result is published before the loop, so a failed bind makes ready() return
        // false instead of leaving the test waiting.
        ready_.set_value(ok);
        while (ok && !stop_) {
          pollfd p{fd, POLLIN, 0};
          // The 50 ms limit lets the loop look at stop_ even when no datagram comes, which bounds
          // the join in the destructor.
          if (::poll(&p, 1, 50) <= 0) continue;
          char buf[2048];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n > 0) (void)::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ::close(fd);
      });
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  // A promise hands out its future once, so a second call would throw.
  bool ready() { return ready_.get_future().get(); }

 private:
  std::promise<bool> ready_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class StreamForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace and a TUN device (not skipped)";
    platform::linuxos::removeStaleNamespaces("ostrell-sfw");
    auto ns = NetNamespace::Create("ostrell-sfw-" + std::to_string(::getpid()) + "-1");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    // Loopback starts down in a new network namespace, and both the node's listener and dial() use
    // 127.0.0.1.
    ASSERT_TRUE(ns_->ip({"link", "set", "lo", "up"}));
    testnode::ControlServer::Options o;
    o.tcpListen = "";
    o.wsListen = "";
    o.udpListen = "127.0.0.1:0";
    o.threads = 2;
    // Linux allows 15 characters in an interface name. The remainder keeps this one to eight at
    // most: process 1234567 gives zsf34567.
    o.forward.tun = "zsf" + std::to_string(::getpid() % 100000);
    o.forward.addresses = {"10.78.0.1/24"};
    server_ = std::make_unique<testnode::ControlServer>(std::move(o));
    common::Status st;
    // Started inside the namespace so that the node's sockets and TUN belong to it. The first
    // check covers entering the namespace, the second the start itself.
    ASSERT_TRUE(ns_->run([&] { st = server_->start(); }));
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed early, when there is no server yet.
    if (server_) server_->stop();
  }

  std::unique_ptr<rawclient::RawConn> dial() {
    std::unique_ptr<rawclient::RawConn> c;
    // A socket stays in the namespace it was created in, so only the dial needs ns_->run; later
    // reads and writes work from the test's own thread.
    EXPECT_TRUE(ns_->run([&] { c = std::make_unique<rawclient::RawConn>("127.0.0.1", server_->streamNode()->port()); }));
    EXPECT_TRUE(c && c->connected());
    return c;
  }

  // Declared before server_ so that it is destroyed after it: the server goes while its namespace
  // still exists.
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<testnode::ControlServer> server_;
};

// The packets of one answer frame: a single packet or a batch.
std::vector<Bytes> packetsOf(const Bytes& plain) {
  std::vector<Bytes> out;
  if (plain.empty()) return out;
  if (plain[0] == kIPv4Reply) {
    out.emplace_back(plain.begin() + 1, plain.end());
  } else if (plain[0] == kIPv4BatchReply && plain.size() >= 3) {
    // A batch is the type, a 16-bit count, then each packet behind its 16-bit length. With packets
    // of 28 and 30 bytes, the lengths stand at offsets 3 and 33 and off ends at 65.
    std::size_t off = 3;
    for (std::size_t i = 0; i < std::size_t(plain[1] << 8 | plain[2]) && off + 2 <= plain.size(); ++i) {
      const std::size_t len = std::size_t(plain[off] << 8 | plain[off + 1]);
      out.emplace_back(plain.begin() + std::ptrdiff_t(off + 2), plain.begin() + std::ptrdiff_t(off + 2 + len));
      off += 2 + len;
    }
  }
  return out;
}

TEST_F(StreamForwardTest, ReturnsEachFlowOnOneLaneInOrder) {
  Echo echo(*ns_);
  ASSERT_TRUE(echo.ready());
  testnode::DataSession settings;
  settings.tunnelIPv4 = {10, 78, 0, 2};
  settings.replyBatches = true;
  auto s = rawclient::ClientSession::make(settings);
  ASSERT_TRUE(server_->dataSessions()->addSession(s->settings));
  // Both lanes are joined with a ping before any packet goes out, so that the node has two lanes
  // to spread the flows over from the first answer on.
  std::array<std::unique_ptr<rawclient::RawConn>, 2> lanes{dial(), dial()};
  for (auto& l : lanes) {
    ASSERT_TRUE(l->send(s->stream(kPing, rawclient::text("join"))));
    auto f = l->readFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(s->open(*f).value_or(Bytes{}).at(0), kPong);
  }

  // The outer loop runs over k, so the flows are interleaved. Each flow still uploads on one lane,
  // f % 2, which keeps its own packets in order on the way in: flow 5 sends "5:0" to "5:3" on lane
  // 1 from port 5005.
  constexpr int kFlows = 12, kPerFlow = 4;
  for (int k = 0; k < kPerFlow; ++k) {
    for (int f = 0; f < kFlows; ++f) {
      const std::string data = std::to_string(f) + ":" + std::to_string(k);
      const auto packet = testpackets::udp(kClient, kGateway, std::uint16_t(5000 + f), kEchoPort, rawclient::text(data));
      // The client picks upload lanes its own way; the node must not care.
      ASSERT_TRUE(lanes[std::size_t(f % 2)]->send(s->stream(kIPv4, packet)));
    }
  }

  std::map<int, std::set<int>> lanesOfFlow;
  std::map<int, std::vector<int>> orderOfFlow;
  int got = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got < kFlows * kPerFlow && std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{lanes[0]->fd(), POLLIN, 0}, {lanes[1]->fd(), POLLIN, 0}};
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // One frame is read for each readiness event. RawConn buffers nothing, so further frames
      // stay in the socket and make the next poll return at once.
      auto f = lanes[std::size_t(i)]->readFrame();
      ASSERT_TRUE(f) << "lane " << i << " ended";
      auto plain = s->open(*f);
      ASSERT_TRUE(plain);
      for (const auto& p : packetsOf(*plain)) {
        ASSERT_GE(p.size(), 28u);
        // The payload follows 20 bytes of IPv4 header and 8 of UDP header, and bytes 22 and 23 are
        // the destination port. An answer "5:2" must therefore carry port 5005 and is noted as
        // number 2 of flow 5.
        const std::string data(p.begin() + 28, p.end());
        const int flow = std::stoi(data.substr(0, data.find(':')));
        EXPECT_EQ(std::uint16_t(p[22] << 8 | p[23]), 5000 + flow) << "the answer goes to the flow's port";
        lanesOfFlow[flow].insert(i);
        orderOfFlow[flow].push_back(std::stoi(data.substr(data.find(':') + 1)));
        ++got;
      }
    }
  }
  ASSERT_EQ(got, kFlows * kPerFlow) << "answers missing";
  std::set<int> used;
  for (const auto& [flow, ls] : lanesOfFlow) {
    EXPECT_EQ(ls.size(), 1u) << "flow " << flow << " came back on both lanes";
    used.insert(ls.begin(), ls.end());
    // The list is written out for kPerFlow = 4 and has to change with it.
    EXPECT_EQ(orderOfFlow[flow], (std::vector<int>{0, 1, 2, 3})) << "flow " << flow << " out of order";
  }
  EXPECT_EQ(used.size(), 2u) << "the flows all took one lane";
  // The forwarding thread counts after it has queued, so the client may be first.
  EXPECT_TRUE(server_->dataSessions()->waitFor(
      s->id,
      [](const auto& c) {
        return c.packetsForwarded == std::uint64_t(kFlows * kPerFlow) &&
               c.packetsReturned == std::uint64_t(kFlows * kPerFlow);
      },
      10s));
}

TEST_F(StreamForwardTest, ReturnedPacketsForASessionWithoutLanesAreDropped) {
  Echo echo(*ns_);
  ASSERT_TRUE(echo.ready());
  testnode::DataSession settings;
  settings.tunnelIPv4 = {10, 78, 0, 2};
  auto s = rawclient::ClientSession::make(settings);
  ASSERT_TRUE(server_->dataSessions()->addSession(s->settings));
  auto lane = dial();
  const auto packet = testpackets::udp(kClient, kGateway, 6000, kEchoPort, rawclient::text("once"));
  // No ping comes first here: the packet's own frame joins the connection to the session.
  ASSERT_TRUE(lane->send(s->stream(kIPv4, packet)));
  auto f = lane->readFrame();
  ASSERT_TRUE(f) << "no answer through the TUN";
  auto plain = s->open(*f);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], kIPv4Reply);

  // With the session's only lane gone, what the kernel sends back has nowhere to go.
  lane.reset();
  // The node notices the close in its own time. Without this wait the next packet could still be
  // queued for the dying lane and not be counted as dropped.
  ASSERT_TRUE(server_->dataSessions()->waitFor(s->id, [](const auto& c) { return c.lanesLive == 0; }, 10s));
  // The socket must come from the namespace, where the TUN's /24 route leads to kClient. It keeps
  // that routing after ns_->run returns, so sendto can be called out here.
  const int fd = [&] {
    int out = -1;
    (void)ns_->run([&] { out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    return out;
  }();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6000);
  std::memcpy(&to.sin_addr, kClient, 4);
  ASSERT_GT(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  EXPECT_TRUE(server_->dataSessions()->waitFor(
      s->id, [](const auto& c) { return c.packetsDropped >= 1; }, 10s))
      << "the packet for a session without lanes is not counted as dropped";
}

}  // namespace
