// The Linux backend on a real kernel: a network namespace per test with a veth pair as the
// physical network and a TUN as the tunnel. These tests need root and fail without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/packets.h"
#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/netns.h"
#include "platform/linux/tun_device.h"
#include "wintunnel/network.h"

namespace {

// True once the thread tid (0 until it is known) sits in poll or ppoll, as the kernel reports
// it in /proc; false after a generous limit.
bool blockedInPoll(const std::atomic<pid_t>& tid) {
  // The deadline uses the steady clock, so setting the system time during the test neither
  // shortens nor stretches the 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (const pid_t t = tid.load()) {
      // The proc entry starts with a decimal syscall number while the thread is blocked in a
      // syscall, and with the word "running" otherwise. Reading that word into a long fails, so
      // the loop sleeps 2 ms and looks again.
      std::ifstream in("/proc/self/task/" + std::to_string(t) + "/syscall");
      long nr = -1;
      if (in >> nr && (nr == SYS_poll || nr == SYS_ppoll)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

using platform::linuxos::LabNetwork;
using platform::linuxos::NetlinkIpHelper;
using platform::linuxos::TunDevice;
using wintunnel::IpAddress;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid
// addresses.
IpAddress ip(const char* s) { return *IpAddress::parse(s); }
const IpAddress kNone;

// Closes the device when a test takes too long, so a blocked Read fails the test instead
// of hanging it.
class Watchdog {
 public:
  // The thread sleeps on cv_ until done_ is set or 20 seconds pass, and closes the device only in
  // the second case. The device is held by reference, so it has to outlive the watchdog: declare
  // the watchdog after it.
  explicit Watchdog(client::PacketDevice& dev) : t_([this, &dev] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; })) (void)dev.Close();
  }) {}
  ~Watchdog() {
    {
      // done_ changes under the mutex so that the thread cannot miss the wake-up between checking
      // done_ and going to sleep. The join that follows keeps the members alive until the thread
      // has finished with them.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in this order: the thread uses mu_, cv_ and
  // done_ as soon as it starts.
  std::thread t_;
};

// Receive buffers in the shape Read wants: storage owns n buffers of 2048 bytes, bufs holds spans
// into them, and sizes takes the length of each packet. A copy's bufs would still point into the
// storage of the source.
struct Packets {
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
  explicit Packets(std::size_t n) : storage(n, std::vector<std::uint8_t>(2048)), sizes(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Meaningful for indexes below the count the last Read returned; the next Read overwrites both
  // bytes and sizes.
  std::span<const std::uint8_t> at(std::size_t i) const { return {storage[i].data(), sizes[i]}; }
};

// Matches an IPv4 header of 20 bytes without options followed by the 8-byte UDP header, hence the
// minimum of 28. Byte 9 is the protocol (17 is UDP), bytes 16 to 19 the destination, bytes 22 and
// 23 the port in network order: 5353 arrives as 0x14 0xE9, and 0x14 << 8 | 0xE9 is 5353 again.
bool isUdpTo(std::span<const std::uint8_t> p, const std::uint8_t dst[4], std::uint16_t port) {
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 && std::equal(dst, dst + 4, &p[16]) &&
         (p[22] << 8 | p[23]) == port;
}

// Reads the device (20 reads at most) until the stack's echo reply from self to peer with
// the id comes out.
bool echoReplyComes(TunDevice& dev, const std::uint8_t self[4], const std::uint8_t peer[4], std::uint16_t id) {
  Packets in(std::size_t(dev.BatchSize()));
  for (int reads = 0; reads < 20; ++reads) {
    auto n = dev.Read(in.bufs, in.sizes, 0);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return false;
    }
    // Other packets may share the batch with the reply, so each packet of a read is checked before
    // the next read.
    for (std::size_t i = 0; i < *n; ++i) {
      auto p = in.at(i);
      // Again 20 bytes of IPv4 header plus 8 of ICMP. Protocol 1 is ICMP and type 0 at byte 20 is
      // an echo reply; the source is at byte 12, the destination at 16, and the identifier at 24
      // and 25 in network order.
      if (p.size() >= 28 && p[9] == 1 && p[20] == 0 && std::equal(self, self + 4, &p[12]) &&
          std::equal(peer, peer + 4, &p[16]) && (p[24] << 8 | p[25]) == id) {
        return true;
      }
    }
  }
  return false;
}

// Each test gets a fresh fixture and so a lab of its own. The test bodies run in the client
// namespace through inside(), while routes() asks the ip tool there for the resulting state, so
// the code under test is checked against the kernel and not against its own records.
class LinuxNetcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u)
        << "needs root for network namespaces and TUN devices (run as root; not skipped)";
    auto l = LabNetwork::Create("ostrell-t");
    ASSERT_TRUE(l) << l.error().message();
    lab = std::move(*l);
  }

  // The main table as iproute2 shows it: "dst [via gw] dev if [proto kernel] [metric n]".
  std::set<std::string> routes(bool v6 = false, bool withKernel = true) {
    auto out = lab->client().ip({v6 ? "-6" : "-4", "-j", "route", "show", "table", "main"});
    EXPECT_TRUE(out) << out.error().message();
    std::set<std::string> lines;
    // The failure is already recorded above. A fatal assertion cannot be used in a function that
    // returns a value, so the caller gets an empty set.
    if (!out) return lines;
    const boost::json::value doc = boost::json::parse(*out);
    for (const auto& v : doc.as_array()) {
      const auto& o = v.as_object();
      auto str = [&](const char* k) {
        auto* p = o.if_contains(k);
        return p ? std::string(p->as_string()) : std::string();
      };
      const bool kernel = str("protocol") == "kernel";
      // Leaving out kernel routes hides the link-local and connected entries the kernel adds by
      // itself, so an IPv6 comparison sees just the routes that were installed.
      if (kernel && !withKernel) continue;
      std::string line = str("dst");
      if (!str("gateway").empty()) line += " via " + str("gateway");
      line += " dev " + str("dev");
      if (kernel) line += " proto kernel";
      // The kernel gives an IPv6 route a metric even when none was asked for, so it would appear
      // in each line without telling anything. For IPv4 it is kept, as it separates routes to the
      // same destination.
      if (!v6) {
        if (auto* m = o.if_contains("metric")) line += " metric " + std::to_string(m->to_number<int>());
      }
      lines.insert(line);
    }
    return lines;
  }

  void inside(const std::function<void()>& fn) {
    // A fatal assertion inside fn ends fn alone. The statements after the inside() call in a test
    // still run, which is what lets a test remove its temporary file after a failure.
    auto st = lab->client().run(fn);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string resolvConf(const std::string& text) {
    // The process id in the name keeps test processes running at the same time apart. The
    // temporary stream is closed at the end of its statement, so the text is on disk when the path
    // is returned; the caller removes the file.
    const auto p = std::filesystem::temp_directory_path() /
                   ("ostrell-resolv-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(p) << text;
    return p.string();
  }

  std::unique_ptr<LabNetwork> lab;
  std::vector<std::string> logs;
  std::mutex logMu;
  // Captures this, so whatever holds the sink must be gone before the fixture is. The networks in
  // the tests are locals of the test body and meet that.
  wintunnel::LogSink logSink = [this](std::string_view l) {
    std::lock_guard lock(logMu);
    logs.emplace_back(l);
  };
};

TEST_F(LinuxNetcfgTest, ConfigureInstallsExactlyOurRoutesAndCleanupRemovesThem) {
  const std::set<std::string> base{"default via 192.0.2.1 dev ph0",
                                   "192.0.2.0/24 dev ph0 proto kernel"};
  ASSERT_EQ(routes(), base);
  const auto conf = resolvConf(
      "nameserver 192.0.2.1\nnameserver 9.9.9.9\nnameserver 10.77.0.53\nnameserver 127.0.0.53\n");
  inside([&] {
    auto tun = TunDevice::Create("zr0", 1500);
    ASSERT_TRUE(tun) << tun.error().message();
    auto helper = NetlinkIpHelper::Create({conf});
    ASSERT_TRUE(helper) << helper.error().message();
    wintunnel::Network net(**helper, wintunnel::systemResolve, logSink);
    const auto luid = (*tun)->LUID();

    auto configure = [&] {
      return net.ConfigureInterface(luid, ip("10.77.0.2"), 1380, ip("198.51.100.10"),
                                    "node.example",
                                    {"203.0.113.0/24", "2001:db8::/32", "junk", "10.1.2.3/8"}, {},
                                    kNone);
    };
    auto st = configure();
    ASSERT_TRUE(st) << st.error().message();
    std::set<std::string> configured = base;
    configured.insert({"198.51.100.10 via 192.0.2.1 dev ph0", "203.0.113.0/24 via 192.0.2.1 dev ph0",
                       "10.0.0.0/8 via 192.0.2.1 dev ph0", "0.0.0.0/1 dev zr0",
                       "128.0.0.0/1 dev zr0", "10.77.0.0/24 dev zr0 proto kernel"});
    EXPECT_EQ(routes(), configured);
    EXPECT_EQ(routes(true, false), (std::set<std::string>{"::/1 dev zr0", "8000::/1 dev zr0"}));
    auto mtu = (*tun)->MTU();
    ASSERT_TRUE(mtu);
    EXPECT_EQ(*mtu, 1380);

    // The system-wide resolvers (no systemd-resolved here) go into the tunnel, except the
    // gateway, loopback and the tunnel's own /24.
    EXPECT_EQ(net.CaptureDNSServersIntoTunnel(luid, ip("10.77.0.2"), {}),
              std::vector<std::string>{"9.9.9.9"});
    // The ip tool prints a host route without its /32. From here on the expected set includes this
    // route, which the second configure must leave in place.
    configured.insert("9.9.9.9 dev zr0");

    // A held adapter is configured again on the next attempt: one copy of everything.
    st = configure();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(routes(), configured);

    net.CleanupInterface(luid);
    EXPECT_EQ(routes(), (std::set<std::string>{"default via 192.0.2.1 dev ph0",
                                               "192.0.2.0/24 dev ph0 proto kernel",
                                               "10.77.0.0/24 dev zr0 proto kernel",
                                               "9.9.9.9 dev zr0"}))
        << "only what goes with the adapter is left";
    EXPECT_TRUE(routes(true, false).empty());
    // Closing the device takes zr0 away, and the kernel drops the two routes that still point at
    // it, which leaves the table as it was at the start.
    ASSERT_TRUE((*tun)->Close());
    EXPECT_EQ(routes(), base);
  });
  std::filesystem::remove(conf);
}

TEST_F(LinuxNetcfgTest, DefaultRoutePathFollowsGatewayChange) {
  inside([&] {
    auto helper = NetlinkIpHelper::Create();
    ASSERT_TRUE(helper) << helper.error().message();
    wintunnel::Network net(**helper, wintunnel::systemResolve, logSink);
    const auto ph0 = ::if_nametoindex("ph0");
    ASSERT_NE(ph0, 0u);

    auto d = net.DefaultRoutePath();
    EXPECT_TRUE(d.present);
    // On Linux the LUID is the interface index, so the two can be compared directly.
    EXPECT_EQ(d.luid, ph0);
    EXPECT_EQ(d.gateway, "192.0.2.1");

    // IPv4 routes that differ in metric are separate entries, so this replace adds a second
    // default route with metric 100. The old one has no metric, which counts as 0 and still wins,
    // so it has to be deleted before the new gateway shows.
    ASSERT_TRUE(lab->client().ip(
        {"route", "replace", "default", "via", "192.0.2.254", "dev", "ph0", "metric", "100"}));
    ASSERT_TRUE(lab->client().ip({"route", "del", "default", "via", "192.0.2.1"}));
    EXPECT_EQ(net.DefaultRoutePath().gateway, "192.0.2.254");

    // A default route with a lower metric wins.
    ASSERT_TRUE(lab->client().ip(
        {"route", "add", "default", "via", "192.0.2.1", "dev", "ph0", "metric", "10"}));
    EXPECT_EQ(net.DefaultRoutePath().gateway, "192.0.2.1");

    // Two default routes exist by now, with metrics 10 and 100; the flush removes both.
    ASSERT_TRUE(lab->client().ip({"route", "flush", "exact", "0.0.0.0/0"}));
    d = net.DefaultRoutePath();
    EXPECT_FALSE(d.present);
    EXPECT_EQ(d.gateway, "");
    EXPECT_FALSE(net.OnWiFi());
  });
}

TEST_F(LinuxNetcfgTest, PacketsCrossTheTunBothWays) {
  inside([&] {
    auto tun = TunDevice::Create("zr0", 1400);
    ASSERT_TRUE(tun) << tun.error().message();
    auto& dev = **tun;
    // Declared after tun and so destroyed before it. The reads below wait for packets, and a lost
    // one would otherwise block the test forever.
    Watchdog watchdog(dev);
    auto helper = NetlinkIpHelper::Create();
    ASSERT_TRUE(helper);
    ASSERT_TRUE((*helper)->replaceUnicastAddresses(dev.LUID(), {{ip("10.77.0.2"), 24}}));

    const std::uint8_t peer[4] = {10, 77, 0, 1}, self[4] = {10, 77, 0, 2}, far[4] = {10, 77, 0, 9};
    Packets in(dev.BatchSize());

    // A ping written into the tunnel is answered by the namespace's stack.
    auto echo = testpackets::icmpEcho(peer, self, 0x4242, 7);
    std::span<const std::uint8_t> one[] = {echo};
    ASSERT_TRUE(dev.Write(one, 0));
    EXPECT_TRUE(echoReplyComes(dev, self, peer, 0x4242)) << "no echo reply came out of the TUN";

    // Datagrams the stack sends into the tunnel come out of Read, several per call.
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    std::memcpy(&to.sin_addr, far, 4);
    // All ten datagrams are sent before the first Read, so they are queued in the device and one
    // Read has the chance to return several.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(::sendto(sock, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    }
    // firstBatch is the number of our datagrams in the first Read that had any. With reads of 0, 8
    // and 2 matches it becomes 8 and seen reaches 10. Packets the kernel sends by itself are read
    // but not counted.
    int seen = 0, firstBatch = -1;
    while (seen < 10) {
      auto n = dev.Read(in.bufs, in.sizes, 0);
      ASSERT_TRUE(n) << n.error().message();
      int ours = 0;
      for (std::size_t i = 0; i < *n; ++i) ours += isUdpTo(in.at(i), far, 5353);
      if (firstBatch < 0 && ours > 0) firstBatch = ours;
      seen += ours;
    }
    EXPECT_GT(firstBatch, 1) << "queued packets should come out in one Read";

    ::close(sock);

    // A datagram written into the tunnel reaches a socket of the namespace.
    sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in local{};
    // Address and port stay zero: the socket listens on each local address and the kernel picks a
    // free port, which getsockname reads back for the datagram built below.
    local.sin_family = AF_INET;
    socklen_t len = sizeof local;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    // With a receive timeout of 5 seconds a datagram that never arrives makes recv return -1 and
    // fails the test instead of blocking it.
    timeval tv{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto datagram = testpackets::udp(peer, self, 40000, ntohs(local.sin_port), {'i', 'n'});
    std::span<const std::uint8_t> inbound[] = {datagram, datagram};
    auto w = dev.Write(inbound, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 2u);
    char buf[16];
    ASSERT_EQ(::recv(sock, buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "in");
    ::close(sock);
  });
}

// A packet of no IP version the kernel knows is refused with EINVAL: Write counts and drops
// it and writes the packets around it; a closed device still fails.
TEST_F(LinuxNetcfgTest, WriteDropsAndCountsWhatTheKernelRefusesAsMalformed) {
  inside([&] {
    auto tun = TunDevice::Create("zr0", 1400);
    ASSERT_TRUE(tun) << tun.error().message();
    auto& dev = **tun;
    auto helper = NetlinkIpHelper::Create();
    ASSERT_TRUE(helper);
    ASSERT_TRUE((*helper)->replaceUnicastAddresses(dev.LUID(), {{ip("10.77.0.2"), 24}}));
    const std::uint8_t peer[4] = {10, 77, 0, 1}, self[4] = {10, 77, 0, 2};
    auto echo = testpackets::icmpEcho(peer, self, 0x4343, 1);
    auto bad = echo;
    bad[0] = 0x05;  // IP version 0
    // A malformed packet stands on each side of the good one, so the test shows that a refusal
    // neither stops the batch nor spoils what follows. Write reports 3 because refused packets
    // count as handled; RefusedPackets holds the 2.
    std::span<const std::uint8_t> batch[] = {bad, echo, bad};
    auto n = dev.Write(batch, 0);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(dev.RefusedPackets(), 2u);
    EXPECT_TRUE(echoReplyComes(dev, self, peer, 0x4343)) << "the good packet between went in";
    ASSERT_TRUE(dev.Close());
    // The packet that was accepted a moment ago now fails, so the error can come only from the
    // closed device and not from the contents.
    std::span<const std::uint8_t> one[] = {echo};
    auto after = dev.Write(one, 0);
    ASSERT_FALSE(after);
    EXPECT_TRUE(common::Is(after.error(), common::ErrClosed));
  });
}

TEST_F(LinuxNetcfgTest, CloseWakesABlockedReader) {
  inside([&] {
    auto tun = TunDevice::Create("zr0", 1400);
    ASSERT_TRUE(tun) << tun.error().message();
    auto& dev = **tun;
    // Events come out in order: Up is queued by the creation itself, and the MTU change further
    // down adds the next one.
    EXPECT_EQ(dev.Events().tryNext(), client::DeviceEvent::Up);
    auto name = dev.Name();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "zr0");
    EXPECT_EQ(dev.LUID(), ::if_nametoindex("zr0"));
    dev.ForceMTU(1300);
    EXPECT_EQ(*dev.MTU(), 1300);
    EXPECT_EQ(dev.Events().tryNext(), client::DeviceEvent::MTUUpdate);

    // Written by the reader thread alone until the join and read here only after it, so it needs
    // no lock.
    common::Result<std::size_t> got = std::size_t{0};
    std::atomic<pid_t> readerTid{0};
    std::thread reader([&] {
      // The kernel's thread id, which names the directory under /proc/self/task; std::thread's own
      // id would not do. Storing it also tells blockedInPoll that the thread has started.
      readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
      Packets in(4);
      // The kernel may still send its own IPv6 packets out of the new link.
      while ((got = dev.Read(in.bufs, in.sizes, 0))) {
      }
    });
    // Close must wake a reader that is blocked: wait until the kernel shows it in poll.
    EXPECT_TRUE(blockedInPoll(readerTid)) << "the reader never blocked";
    ASSERT_TRUE(dev.Close());
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(common::Is(got.error(), common::ErrClosed)) << got.error().message();
    Packets in(1);
    EXPECT_FALSE(dev.Read(in.bufs, in.sizes, 0));
    EXPECT_FALSE(dev.MTU());
  });
}

TEST_F(LinuxNetcfgTest, KernelRefusalsFollowTheStrictnessRules) {
  inside([&] {
    auto tun = TunDevice::Create("zr0", 1400);
    ASSERT_TRUE(tun) << tun.error().message();
    auto helper = NetlinkIpHelper::Create();
    ASSERT_TRUE(helper);
    wintunnel::Network net(**helper, wintunnel::systemResolve, logSink);
    const auto luid = (*tun)->LUID();

    // Below 1280 the kernel takes IPv6 off the link: strict only with a tunnel IPv6.
    auto st = net.ConfigureInterface(luid, ip("10.77.0.2"), 1200, ip("198.51.100.10"), "", {}, {},
                                     ip("2001:db8:77::2"));
    ASSERT_FALSE(st);
    // rfind with position 0 tries the start of the string only, so a result of 0 means the message
    // begins with this prefix.
    EXPECT_EQ(st.error().message().rfind("MTU туннеля: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("(family=23)"), std::string::npos) << st.error().message();

    // Cleared so that logs[0] is the first line of the next call. That call repeats the low MTU
    // without a tunnel IPv6 address: the same refusal must now be logged and the configuration
    // succeed.
    logs.clear();
    st = net.ConfigureInterface(luid, ip("10.77.0.2"), 1200, ip("198.51.100.10"), "", {}, {}, kNone);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs[0].find("(family=23)"), std::string::npos) << logs[0];
    net.CleanupInterface(luid);

    // With IPv6 disabled on the tunnel the capture routes are refused: only logged.
    ASSERT_TRUE((*tun)->MTU());
    (*tun)->ForceMTU(1400);
    // This directory exists only while the link has IPv6, which the kernel took off at MTU 1200.
    // The MTU therefore has to be back above 1280 before the switch can be written.
    std::ofstream("/proc/sys/net/ipv6/conf/zr0/disable_ipv6") << "1\n";
    logs.clear();
    st = net.ConfigureInterface(luid, ip("10.77.0.2"), 1400, ip("198.51.100.10"), "", {}, {}, kNone);
    ASSERT_TRUE(st) << st.error().message();
    int captureLines = 0;
    // Each comparison adds 0 or 1. Two lines are expected, one for each half of the IPv6 space,
    // ::/1 and 8000::/1.
    for (const auto& l : logs) captureLines += l.rfind("wintunnel: could not add IPv6 capture ", 0) == 0;
    EXPECT_EQ(captureLines, 2);
    EXPECT_TRUE(routes(true, false).empty());
    net.CleanupInterface(luid);
  });
}

}  // namespace
