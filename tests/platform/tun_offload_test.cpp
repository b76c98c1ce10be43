// Offloads against the kernel: two TUN devices in two network namespaces of the test's
// own, joined by relay threads. What the kernel of one side sends arrives as super-packets
// that the test cuts and checks with its own checksum code before the other device writes
// them coalesced; real sockets on both sides see the bytes. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/packet_offload.h"
#include "platform/linux/netns.h"
#include "platform/linux/tun_device.h"
#include "support/offload_packets.h"

#ifndef UDP_SEGMENT
// Used only where the included headers do not define the option. The kernel must still support it,
// or the UDP test fails at its setsockopt().
#define UDP_SEGMENT 103
#endif

namespace {

using platform::linuxos::NetNamespace;
using platform::linuxos::TunDevice;
using Packet = std::vector<std::uint8_t>;

// Both devices get this MTU. The segmenter cuts to it, captureAToB() reports longer segments, and
// the TCP test takes a read above it as proof of a super-packet.
constexpr int kMtu = 1400;
constexpr int kPort = 5001;

// One address family the tests run over: a is the address inside namespace A, b the one inside B.
// SetUp() spells the same addresses out again, so a change has to be made in both places.
struct Family {
  std::string name;
  int af;
  const char* a;
  const char* b;
  const char* prefix;
};
const Family kFamilies[] = {{"ipv4", AF_INET, "10.203.0.1", "10.203.0.2", "24"},
                            {"ipv6", AF_INET6, "fd03::1", "fd03::2", "64"}};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Builds the socket address in storage large enough for either family and sets len to the size of
// the one filled in, which bind() and connect() need. The host must be a numeric address of f's
// family.
sockaddr_storage address(const Family& f, const char* host, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (f.af == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  }
  return ss;
}

// Ten seconds each way, so lost packets end a blocked call with an error instead of hanging the
// test. On Linux these limits cover accept() and connect() too.
void timeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Traffic from A to B goes through captureAToB(), which inspects it; the way back goes through
// relay(), which does not. The forward thread fills superReads_, largestRead_ and faults_ under
// mu_, and the tests read them under the same lock.
class TunOffloadTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown(), as does a failed assertion further down, which is why
    // TearDown() tests each device, thread and descriptor before using it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    static int serial = 0;
    platform::linuxos::removeStaleNamespaces("tofl");
    // The process id keeps parallel runs apart, the serial number the tests within one process.
    const std::string base = "tofl-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    auto a = NetNamespace::Create(base + "-a");
    auto b = NetNamespace::Create(base + "-b");
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    nsA_ = std::move(*a);
    nsB_ = std::move(*b);
    for (auto [ns, dev, name, addr4, addr6] :
         {std::tuple{nsA_.get(), &devA_, "toA", "10.203.0.1/24", "fd03::1/64"},
          std::tuple{nsB_.get(), &devB_, "toB", "10.203.0.2/24", "fd03::2/64"}}) {
      common::Result<std::unique_ptr<TunDevice>> made = common::Error("not made");
      // The device is created inside the namespace so that it belongs to it. The lambda can only
      // hand its result out through made, which holds an error until then.
      ASSERT_TRUE(ns->run([&] { made = TunDevice::Create(name, kMtu); }));
      ASSERT_TRUE(made) << made.error().message();
      *dev = std::move(*made);
      ASSERT_TRUE(ns->ip({"addr", "add", addr4, "dev", name}));
      // Without nodad the IPv6 address stays tentative during duplicate address detection, and a
      // bind() to it could fail.
      ASSERT_TRUE(ns->ip({"addr", "add", addr6, "dev", name, "nodad"}));
    }
    ASSERT_TRUE(devA_->offloads().tso) << "the kernel refused TCP segmentation offload";
    // Must exist before the forward thread starts, since that thread polls it.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    forward_ = std::thread([this] { captureAToB(); });
    back_ = std::thread([this] { relay(*devB_, *devA_); });
  }

  // The order matters. The event wakes captureAToB() from its poll, and that thread is joined
  // before A's device closes because it reads the descriptor directly. relay() has no stop event:
  // it ends when a Read() or Write() fails, hence the closing of the devices before the join.
  void TearDown() override {
    if (stop_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(stop_, &one, sizeof one);
    }
    if (devB_) (void)devB_->Close();
    if (forward_.joinable()) forward_.join();
    if (devA_) (void)devA_->Close();
    if (back_.joinable()) back_.join();
    if (stop_ >= 0) ::close(stop_);
  }

  // A's kernel to B: raw reads of A's device, cut and checked here, written through B.
  void captureAToB() {
    // One read returns one packet behind its header; 131072 bytes leave ample room for a 64 KiB
    // super-packet.
    Packet buf(common::VnetHeader::kSize + 2 * 65536);
    for (;;) {
      pollfd fds[2] = {{devA_->fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      const ssize_t r = ::read(devA_->fd(), buf.data(), buf.size());
      if (r <= ssize_t(common::VnetHeader::kSize)) continue;
      const auto h = common::VnetHeader::load(buf.data());
      std::span<std::uint8_t> pkt(buf.data() + common::VnetHeader::kSize, std::size_t(r) - common::VnetHeader::kSize);
      std::vector<Packet> segments;
      common::Segmenter seg;
      std::string faults;
      // Every packet takes this path, super-packet or not. If the segmenter refuses one, its
      // message is recorded and nothing is written to B for it.
      if (auto st = seg.start(h, pkt, kMtu); !st) {
        faults = st.error().message();
      } else {
        while (seg.more()) {
          // The buffer exceeds the 1400-byte MTU so that an oversized segment can show up in the
          // check below; it is then shrunk to the length next() returned.
          Packet p(2048);
          p.resize(seg.next(p));
          segments.push_back(std::move(p));
        }
      }
      // The views point into segments, which therefore must stay unchanged until Write() has
      // returned.
      std::vector<common::ByteView> views;
      for (const auto& p : segments) {
        std::uint8_t proto = 0;
        const auto l4 = testpackets::transportOffset(p, proto);
        if (p.size() > std::size_t(kMtu)) faults += "segment over the MTU; ";
        // Only TCP (6) and UDP (17) are checked. Other traffic of the kernel's is passed on
        // unchecked.
        if (l4 && (proto == 6 || proto == 17)) faults += testpackets::packetFaults(p);
        views.emplace_back(p);
      }
      {
        std::lock_guard lock(mu_);
        // ECN is a flag bit on top of the type. Left in, it would count marked TCP packets under
        // another index, or one outside the array.
        const auto type = h.gsoType & ~common::VnetHeader::kGsoEcn;
        if (type != common::VnetHeader::kGsoNone) {
          ++superReads_[type];
          largestRead_ = std::max(largestRead_, pkt.size());
        }
        // Stops adding once 2000 characters are reached, so a broken stream does not flood the
        // failure message.
        if (!faults.empty() && faults_.size() < 2000) faults_ += faults + "\n";
      }
      // All segments of one super-packet go in a single call, which gives B's device the chance to
      // coalesce them again.
      if (!views.empty() && !devB_->Write(views, 0)) return;
    }
  }

  static void relay(TunDevice& from, TunDevice& to) {
    std::vector<Packet> storage(64, Packet(kMtu + 256));
    // These spans point into storage, so its inner vectors must keep their size; sizes[i] tells
    // how much of storage[i] a read filled.
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(64);
    for (;;) {
      auto n = from.Read(bufs, sizes, 0);
      if (!n) return;
      std::vector<common::ByteView> out;
      for (std::size_t i = 0; i < *n; ++i) out.emplace_back(storage[i].data(), sizes[i]);
      if (!to.Write(out, 0)) return;
    }
  }

  // A socket stays in the namespace it was created in, so only the creation runs inside ns; the
  // tests can bind, connect and send from their own thread.
  int socketIn(const NetNamespace& ns, int af, int type) {
    int fd = -1;
    EXPECT_TRUE(ns.run([&] { fd = ::socket(af, type | SOCK_CLOEXEC, 0); }));
    if (fd >= 0) timeouts(fd);
    return fd;
  }

  std::uint64_t superReads(std::uint8_t type) {
    std::lock_guard lock(mu_);
    return superReads_[type];
  }

  std::unique_ptr<NetNamespace> nsA_, nsB_;
  std::unique_ptr<TunDevice> devA_, devB_;
  int stop_ = -1;
  std::thread forward_, back_;
  std::mutex mu_;
  // Indexed by GSO type with the ECN bit cleared, so each type counted must be below 8.
  std::uint64_t superReads_[8] = {};
  std::size_t largestRead_ = 0;
  std::string faults_;
};

TEST_P(TunOffloadTest, ATcpStreamCrossesAsSuperPacketsCutAndCoalescedAgain) {
  const Family& f = GetParam();
  socklen_t len = 0;
  const auto at = address(f, f.b, kPort, len);
  const int listener = socketIn(*nsB_, f.af, SOCK_STREAM);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = socketIn(*nsA_, f.af, SOCK_STREAM);
  // Succeeds before accept() is called, because the kernel completes the handshake for a listening
  // socket by itself.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0) << std::strerror(errno);

  const Packet data = testpackets::patternBytes(8 << 20, 5);
  // Sending needs its own thread: 8 MiB can outgrow the socket buffers, and a send() with nobody
  // receiving would then block until its timeout.
  std::thread sender([&] {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::send(client, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += std::size_t(w);
    }
    ::shutdown(client, SHUT_WR);
  });
  Packet got;
  Packet buf(1 << 16);
  // Ends at 0 after the sender's shutdown, or at -1 on a timeout or error; the size check below
  // tells a cut-off stream from a whole one.
  for (;;) {
    const ssize_t r = ::recv(server, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + r);
  }
  sender.join();
  ::close(client);
  ::close(server);
  ::close(listener);

  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
  const std::uint8_t type = f.af == AF_INET ? common::VnetHeader::kGsoTcpV4 : common::VnetHeader::kGsoTcpV6;
  EXPECT_GT(superReads(type), 0u) << "the kernel handed over no TCP super-packets";
  {
    std::lock_guard lock(mu_);
    EXPECT_GT(largestRead_, std::size_t(kMtu));
    EXPECT_EQ(faults_, "");
  }
  EXPECT_GT(devB_->SuperPacketsWritten(), 0u) << "nothing was coalesced on the way into B";
  // More than two packets per super-packet on average: 10 super-packets need at least 21 coalesced
  // packets.
  EXPECT_GT(devB_->PacketsCoalesced(), 2 * devB_->SuperPacketsWritten());
  EXPECT_EQ(devB_->RefusedPackets(), 0u);
  EXPECT_EQ(devA_->MalformedReads() + devB_->MalformedReads(), 0u);
}

TEST_P(TunOffloadTest, UdpSegmentsArriveAsDatagramsWithTheirOwnChecksums) {
  const Family& f = GetParam();
  socklen_t len = 0;
  const auto at = address(f, f.b, kPort, len);
  const int receiver = socketIn(*nsB_, f.af, SOCK_DGRAM);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);
  const int sender = socketIn(*nsA_, f.af, SOCK_DGRAM);
  // The kernel cuts each send into datagrams of this payload size. With 8 bytes of UDP and 40 of
  // IPv6 header they take 1048 bytes, within the MTU.
  const int gso = 1000;
  ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &gso, sizeof gso), 0) << std::strerror(errno);
  ASSERT_EQ(::connect(sender, reinterpret_cast<const sockaddr*>(&at), len), 0);

  // Eight datagrams per send, the last one short; each names its place.
  constexpr int kSends = 4;
  for (int s = 0; s < kSends; ++s) {
    Packet msg = testpackets::patternBytes(7 * gso + 333, unsigned(s));
    // The first byte of each datagram holds its number: send 2, datagram 3 gives 19. The highest
    // is 31, so it fits one byte.
    for (int d = 0; d < 8; ++d) msg[std::size_t(d * gso)] = std::uint8_t(s * 8 + d);
    ASSERT_EQ(::send(sender, msg.data(), msg.size(), 0), ssize_t(msg.size())) << std::strerror(errno);
  }
  std::vector<int> seen;
  Packet buf(4096);
  while (seen.size() < 8 * kSends) {
    const ssize_t r = ::recv(receiver, buf.data(), buf.size(), 0);
    ASSERT_GT(r, 0) << "datagram " << seen.size() << " did not arrive: " << std::strerror(errno);
    const int place = buf[0];
    EXPECT_EQ(std::size_t(r), place % 8 == 7 ? 333u : std::size_t(gso)) << "datagram " << place;
    const Packet want = testpackets::patternBytes(7 * gso + 333, unsigned(place / 8));
    // Place 19 came from send 19 / 8 = 2 and starts at offset 3 * 1000. Comparison begins one byte
    // later, since the number replaced the pattern's first byte.
    EXPECT_TRUE(std::equal(buf.begin() + 1, buf.begin() + r, want.begin() + (place % 8) * gso + 1));
    seen.push_back(place);
  }
  ::close(sender);
  ::close(receiver);
  for (int i = 0; i < 8 * kSends; ++i) EXPECT_EQ(seen[std::size_t(i)], i);
  // Without UDP segmentation offload the kernel cuts the datagrams before the device sees them;
  // the checks above hold either way.
  if (devA_->offloads().uso) {
    EXPECT_GT(superReads(common::VnetHeader::kGsoUdpL4), 0u) << "the kernel handed over no UDP super-packets";
  }
  // Locked only after superReads(), which takes the same non-recursive mutex and would otherwise
  // deadlock.
  std::lock_guard lock(mu_);
  EXPECT_EQ(faults_, "");
}

INSTANTIATE_TEST_SUITE_P(Kernel, TunOffloadTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
