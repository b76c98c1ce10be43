// The simulator's UDP node forwarding a real session through the kernel: zr-testnode runs
// in the lab's node namespace with a TUN device, the client opens its session from the
// client namespace, and the internet namespace's kernel (and a UDP echo socket there)
// answers. These tests need root and fail without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/packets.h"
#include "platform/linux/tunnel_lab.h"
#include "support/test_support.h"
#include "zr/ipv6_tunnel.h"
#include "zr/records.h"
#include "zr/server_clock.h"
#include "zr/session.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::linuxos::TunnelLab;
using Packet = std::vector<std::uint8_t>;

// Follows packets from a client session through a forwarding node to a host behind it and back.
// The fixture builds the lab, starts the node as a child process and runs the sessions' io_context
// on a thread inside the client's namespace. Test bodies stay on the main thread: they hand
// coroutines to that io_context and block on futures, so the blocking helpers must not be called
// from the io thread. Replies come back as frames, are unpacked into raw IPv4 packets and checked
// at fixed offsets. An echo server on a thread of its own gives the second view: what arrived at
// the far side, and from which address.
constexpr std::uint8_t kClient[4] = {10, 77, 0, 2};
// Lies inside the /24 that the node's TUN covers but belongs to no account, so it is wrong by
// session and not by subnet.
constexpr std::uint8_t kSpoofed[4] = {10, 77, 0, 99};
constexpr std::uint8_t kInternet[4] = {198, 51, 100, 2};
constexpr std::uint16_t kEchoPort = 7777;

// Each tunnel_ip has to equal kClient, which the packets use as their source. The number of
// accounts is also part of the line SetUp waits for, so adding one here means changing "3
// account(s)" there.
constexpr const char* kAccounts = R"({"accounts":[
  {"token":"tok-fwd","open":{"tunnel_ip":"10.77.0.2","tunnel_mtu":1420}},
  {"token":"tok-fwd-split","open":{"tunnel_ip":"10.77.0.2",
     "replies":{"superframe":"always","fragment_size":100},
     "faults":{"garbage":1,"foreign":1,"fragments":"reversed_duplicated"}}},
  {"token":"tok-fwd-singles","open":{"tunnel_ip":"10.77.0.2","replies":{"batch":false}}}
]})";

// Network byte order: the bytes 0x1E 0x61 give 0x1E * 256 + 0x61 = 7777, which is kEchoPort.
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// A UDP socket in the internet namespace that sends every datagram back and remembers
// what came from where.
class EchoServer {
 public:
  // Returns once the socket is bound or has failed, so a datagram sent after ok() holds cannot
  // arrive too early. The thread uses ns by reference, so the namespace must outlive this object.
  explicit EchoServer(const platform::linuxos::NetNamespace& ns) {
    // A network namespace is entered per thread, and a socket keeps the one it was created in. The
    // socket is therefore made inside serve(), on this thread.
    thread_ = std::thread([this, &ns] {
      auto st = ns.run([this] { serve(); });
      // When the namespace cannot be entered, serve() never reports a state; without this call the
      // constructor would wait forever.
      if (!st) ready(false);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ != 0; });
  }
  ~EchoServer() {
    // The thread sees the flag after its current poll, so the join waits about 50 ms at most on an
    // idle socket.
    stop_ = true;
    thread_.join();
  }
  bool ok() {
    std::lock_guard lock(mu_);
    return state_ == 1;
  }
  // "198.51.100.1 <data>" per datagram, in arrival order.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void ready(bool ok) {
    std::lock_guard lock(mu_);
    state_ = ok ? 1 : 2;
    cv_.notify_all();
  }
  void serve() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    std::memcpy(&a.sin_addr, kInternet, 4);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      ready(false);
      return;
    }
    ready(true);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again when no traffic comes. A timeout and a
      // poll error both just start the next turn.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      char addr[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      {
        // Recorded before the reply goes out, so a test that has read the answer is sure to find
        // the datagram in seen(). The lock is released before sending.
        std::lock_guard lock(mu_);
        seen_.push_back(std::string(addr) + " " + std::string(buf, std::size_t(n)));
      }
      (void)::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 serving, 2 failed
  std::vector<std::string> seen_;
  // Declared last, after the state the thread uses; the destructor joins it before any of that
  // state is destroyed.
  std::thread thread_;
};

Packet udpPacket(const std::uint8_t src[4], std::uint16_t sport, const std::string& data) {
  return testpackets::udp(src, kInternet, sport, kEchoPort, std::vector<std::uint8_t>(data.begin(), data.end()));
}

class TunnelForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces and TUN devices (run as root; not skipped)";
    // The clock sources are process-wide state as far as this call shows, so they are set again
    // before each test opens sessions.
    zr::setClockSources({});
    auto l = TunnelLab::Create("ostrell-fwd");
    ASSERT_TRUE(l) << l.error().message();
    lab_ = std::move(*l);
    dir_ = std::filesystem::temp_directory_path() / ("ostrell-fwd-" + lab_->node().name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "accounts.json") << kAccounts;
    // The node binds its sockets in the namespace it is started in, so the whole command is
    // wrapped to run there. The gateway address with /24 puts kClient on the TUN's own subnet.
    node_ = std::make_unique<testsupport::ChildProcess>(
        TunnelLab::inNamespace(lab_->node(), {OSTRELL_TESTNODE_BIN, "--config", (dir_ / "accounts.json").string(),
                                              "--tcp", std::string(TunnelLab::kNodeAddr) + ":8603", "--ws", "",
                                              "--udp", std::string(TunnelLab::kNodeAddr) + ":0", "--forward-tun",
                                              "ztun0", "--forward-addr",
                                              std::string(TunnelLab::kTunnelGateway) + "/24", "--forward-mtu",
                                              "1420"}),
        true);
    // The node prints this line after it has read the accounts, so waiting for it keeps the first
    // open from racing the start. An empty string means the line did not come within 20 s.
    ASSERT_NE(node_->waitForLine("zr-testnode: 3 account(s)", 20s), "") << "zr-testnode did not start";
    // The client's sockets belong to the namespace of the thread that runs its io_context.
    io_thread_ = std::thread([this] { (void)lab_->client().run([this] { io_.run(); }); });
  }

  void TearDown() override {
    // Closing needs the io thread, so it comes while work_ still keeps run() alive. Dropping the
    // sessions and then the guard lets run() return, and only then can the join finish. The node
    // and the lab go last because sessions and thread still use them.
    for (auto& s : sessions_) (void)s->Close();
    sessions_.clear();
    work_.reset();
    // A failed ASSERT in SetUp leaves the thread unstarted, and TearDown still runs; joining a
    // thread that is not joinable would throw.
    if (io_thread_.joinable()) io_thread_.join();
    node_.reset();
    lab_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens a session on the io thread and waits for it. A failure is reported here and returned as
  // null, so callers assert on the pointer before using it. The session is also kept in sessions_,
  // where TearDown finds it to close.
  std::shared_ptr<zr::Session> open(const std::string& token) {
    auto cfg = zr::ParseConfig(std::string("vpn://") + TunnelLab::kNodeAddr + ":999/" + token);
    EXPECT_TRUE(cfg);
    if (!cfg) return nullptr;
    cfg->DeviceID = "linux-0042";
    cfg->ClientVersion = "0.9.19 (919)";
    cfg->TransportPreference = "udp";
    auto r = asio::co_spawn(io_, zr::Open(*cfg), asio::use_future).get();
    EXPECT_TRUE(r) << token << ": " << r.error().message();
    if (!r) return nullptr;
    sessions_.push_back(*r);
    return *r;
  }

  // Runs the task on the session's executor and blocks until it is done. That wait is what lets
  // callers pass views of their local buffers into the coroutine.
  template <typename T>
  static T on(const std::shared_ptr<zr::Session>& s, zr::Task<T> task) {
    return asio::co_spawn(s->executor(), std::move(task), asio::use_future).get();
  }

  // A plain frame is one type byte followed by the raw IPv4 packet.
  static common::Status sendSingle(const std::shared_ptr<zr::Session>& s, const Packet& p) {
    Packet frame{zr::kFrameIPv4};
    frame.insert(frame.end(), p.begin(), p.end());
    return on(s, s->sendPlainFrame(frame));
  }

  static common::Status sendBatch(const std::shared_ptr<zr::Session>& s, const std::vector<Packet>& packets) {
    // The views point into packets; they stay valid because on() does not return before the upload
    // has finished.
    const std::vector<common::ByteView> views(packets.begin(), packets.end());
    return on(s, s->SendUploadBatch(views));
  }

  static zr::Task<common::Result<zr::Frame>> readWithin(std::shared_ptr<zr::Session> s, std::chrono::milliseconds d) {
    // The deadline is a point in time and stays set on the session, so it is cleared after the
    // read; otherwise a later, unrelated read would fail on it. The session is taken by value so
    // the coroutine holds it across the suspension.
    s->setDataDeadline(std::chrono::steady_clock::now() + d);
    auto f = co_await s->ReadFrame();
    s->setDataDeadline({});
    co_return f;
  }

  // Reads until n IPv4 packets came (or a read fails); the frame types in order.
  static std::vector<std::uint8_t> readPackets(const std::shared_ptr<zr::Session>& s, std::size_t n,
                                               std::vector<Packet>& out, std::chrono::milliseconds d = 5000ms) {
    std::vector<std::uint8_t> types;
    // Counts what is already in out, so callers pass an empty vector. A batch is added whole and
    // may take it past n. Frames of other types are listed but add no packet, and the time limit
    // applies to each frame, not to the whole loop.
    while (out.size() < n) {
      auto f = on(s, readWithin(s, d));
      if (!f) {
        ADD_FAILURE() << f.error().message();
        break;
      }
      types.push_back(f->type);
      if (f->type == zr::kFrameIPv4BatchReply) {
        auto st = zr::ForEachIPv4BatchPacket(f->payload, [&](common::ByteView p) {
          out.emplace_back(p.begin(), p.end());
          return common::Status{};
        });
        EXPECT_TRUE(st) << st.error().message();
      } else if (f->type == zr::kFrameIPv4Reply) {
        out.emplace_back(f->payload.begin(), f->payload.end());
      }
    }
    return types;
  }

  std::unique_ptr<TunnelLab> lab_;
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::ChildProcess> node_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no coroutine is queued. It is built from io_, so it must
  // be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::vector<std::shared_ptr<zr::Session>> sessions_;
};

// The reply must come from the internet host to the tunnel address.
void expectFromInternet(const Packet& p) {
  // A failed ASSERT leaves this helper but not the test that called it. The size check guards the
  // fixed offsets below: source at 12 to 15, destination at 16 to 19.
  ASSERT_GE(p.size(), 20u);
  EXPECT_EQ(p[0] >> 4, 4);
  EXPECT_TRUE(std::equal(kInternet, kInternet + 4, &p[12])) << "source";
  EXPECT_TRUE(std::equal(kClient, kClient + 4, &p[16])) << "destination";
  // Summed together with its own checksum field, an intact header gives 0.
  EXPECT_EQ(testpackets::checksum(p.data(), 20), 0) << "IPv4 header checksum";
}

TEST_F(TunnelForwardTest, TheClientReachesTheInternetOnlyThroughTheTunnel) {
  EchoServer echo(lab_->internet());
  ASSERT_TRUE(echo.ok());

  // Directly, from the client's physical side: the node refuses to route it.
  auto before = lab_->forwardDrops();
  ASSERT_TRUE(before) << before.error().message();
  // Starts as an error, so it turns into success only when the whole 6-byte datagram was handed to
  // the kernel.
  common::Status sent = common::Error("not run");
  ASSERT_TRUE(lab_->client().run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    std::memcpy(&a.sin_addr, kInternet, 4);
    if (::sendto(fd, "direct", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 6) sent = {};
    ::close(fd);
  }));
  ASSERT_TRUE(sent);
  std::uint64_t drops = *before;
  // The send returns before the node has handled the datagram, so the counter is polled, 200 times
  // 10 ms or about 2 s. The comparison is with the value read beforehand, not with zero.
  for (int i = 0; i < 200 && drops == *before; ++i) {
    std::this_thread::sleep_for(10ms);
    if (auto now = lab_->forwardDrops()) drops = *now;
  }
  EXPECT_EQ(drops, *before + 1) << "the node's forward rule dropped the direct datagram";

  // Through the tunnel: an ICMP echo answered by the internet namespace's kernel.
  auto s = open("tok-fwd");
  ASSERT_TRUE(s);
  ASSERT_TRUE(sendSingle(s, testpackets::icmpEcho(kClient, kInternet, 0x5151, 7)));
  std::vector<Packet> got;
  EXPECT_EQ(readPackets(s, 1, got), std::vector<std::uint8_t>{zr::kFrameIPv4Reply});
  ASSERT_EQ(got.size(), 1u);
  expectFromInternet(got[0]);
  // 20 bytes of IPv4 header, 8 of ICMP header and 4 of data. The identifier and sequence number
  // are at 24 and 26, and must be those that were sent.
  ASSERT_EQ(got[0].size(), 32u);
  EXPECT_EQ(got[0][9], 1) << "ICMP";
  EXPECT_EQ(got[0][20], 0) << "echo reply";
  EXPECT_EQ(get16(&got[0][24]), 0x5151);
  EXPECT_EQ(get16(&got[0][26]), 7);

  // A UDP datagram to the echo socket: it arrives from the node's uplink address.
  got.clear();
  ASSERT_TRUE(sendSingle(s, udpPacket(kClient, 40001, "through the tunnel")));
  readPackets(s, 1, got);
  ASSERT_EQ(got.size(), 1u);
  expectFromInternet(got[0]);
  EXPECT_EQ(get16(&got[0][20]), kEchoPort);
  EXPECT_EQ(get16(&got[0][22]), 40001);
  // The data starts at 28, after 20 bytes of IPv4 header and 8 of UDP header.
  EXPECT_EQ(std::string(got[0].begin() + 28, got[0].end()), "through the tunnel");
  EXPECT_EQ(echo.seen(), (std::vector<std::string>{"198.51.100.1 through the tunnel"}))
      << "the direct datagram never arrived; the tunnel's came masqueraded";
}

TEST_F(TunnelForwardTest, BatchesAndSplitRepliesCarryTheKernelsAnswers) {
  EchoServer echo(lab_->internet());
  ASSERT_TRUE(echo.ok());
  struct Case {
    const char* token;
    std::size_t packets;
    std::size_t size;  // UDP data bytes per packet
  };
  // The data sizes become IPv4 packets 28 bytes longer: 1328, 428 and 128. The first stays below
  // the tunnel's 1420; the second is well above that account's fragment_size of 100.
  for (const auto& c : std::vector<Case>{{"tok-fwd", 12, 1300},
                                         {"tok-fwd-split", 5, 400},
                                         {"tok-fwd-singles", 4, 100}}) {
    SCOPED_TRACE(c.token);
    auto s = open(c.token);
    ASSERT_TRUE(s);
    std::vector<Packet> batch;
    std::set<std::string> want;
    for (std::size_t i = 0; i < c.packets; ++i) {
      // Packet 0 is filled with 'a', packet 1 with 'b', so no two are equal. The token written
      // over the start also sets the cases apart, because earlier sessions stay open and share the
      // tunnel address.
      std::string data(c.size, char('a' + i));
      data.replace(0, std::strlen(c.token), c.token);
      want.insert(data);
      batch.push_back(udpPacket(kClient, std::uint16_t(41000 + i), data));
    }
    ASSERT_TRUE(sendBatch(s, batch));
    std::vector<Packet> got;
    const auto types = readPackets(s, c.packets, got);
    std::set<std::string> back;
    for (const auto& p : got) {
      expectFromInternet(p);
      back.emplace(p.begin() + 28, p.end());
    }
    // Compared as sets because the answers may come in another order than the packets went out.
    EXPECT_EQ(back, want);
    if (std::string(c.token) == "tok-fwd-singles") {
      EXPECT_EQ(types, std::vector<std::uint8_t>(c.packets, zr::kFrameIPv4Reply)) << "no batches when refused";
    }
    if (std::string(c.token) == "tok-fwd-split") {
      EXPECT_GT(s->UDPBadFrames(), 0u) << "the scripted garbage and foreign frames came and were skipped";
    }
    // The split case delivers its fragments reversed and duplicated; that must neither count as
    // replay nor end the key session.
    EXPECT_EQ(s->ReplayDrops(), 0u);
    EXPECT_FALSE(s->KeySessionError());
  }
}

TEST_F(TunnelForwardTest, PacketsNotFromTheTunnelAddressAreNotForwarded) {
  EchoServer echo(lab_->internet());
  ASSERT_TRUE(echo.ok());
  auto s = open("tok-fwd");
  ASSERT_TRUE(s);
  // In one batch, in this order: the node writes them to its TUN in order, so once the
  // good one is answered the spoofed one would have arrived first.
  ASSERT_TRUE(sendBatch(s, {udpPacket(kSpoofed, 40002, "spoofed"), udpPacket(kClient, 40003, "genuine")}));
  std::vector<Packet> got;
  readPackets(s, 1, got);
  // If the spoofed packet had been answered in the same batch, readPackets would have returned two
  // packets here.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin() + 28, got[0].end()), "genuine");
  EXPECT_EQ(echo.seen(), (std::vector<std::string>{"198.51.100.1 genuine"}));
  // Pings still answer on a forwarding node.
  EXPECT_TRUE(on(s, s->PingWait(1500ms)));
}

TEST_F(TunnelForwardTest, TheSessionThatSpokeLastGetsTheAnswersForItsAddress) {
  // Two sessions with the same tunnel address, as when a client reconnects.
  auto first = open("tok-fwd");
  auto second = open("tok-fwd");
  ASSERT_TRUE(first && second);
  // The third turn matters: with the second session opened later and used last, an answer to the
  // first shows that the route follows the latest sender and not the latest open.
  for (const auto& [who, name] : std::vector<std::pair<std::shared_ptr<zr::Session>, const char*>>{
           {first, "first"}, {second, "second"}, {first, "first again"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(sendSingle(who, testpackets::icmpEcho(kClient, kInternet, 0x6262, 1)));
    std::vector<Packet> got;
    readPackets(who, 1, got);
    ASSERT_EQ(got.size(), 1u);
    expectFromInternet(got[0]);
  }
}

}  // namespace
