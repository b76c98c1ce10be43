// The Linux flow monitor against the kernel's socket table, in a namespace pair per test.
// Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/flow_tracker.h"
#include "platform/linux/netns.h"
#include "platform/linux/sock_diag_flows.h"

namespace {

using platform::linuxos::LabNetwork;
using platform::linuxos::SockDiagFlowMonitor;
using namespace std::chrono_literals;

// Owns one descriptor and closes it on destruction. A copy would close the same number twice, so
// the tests assign fd in place and do not copy the struct.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    // fd is set to -1 before the close, so a second reset or the destructor does nothing and
    // cannot close a descriptor that got the same number since.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// The kernel reports the port in network order. The socket must still be open, so a test that
// needs the port after closing has to save it first.
std::uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A socket bound (port 0) and, for a listener, listening, or connected to addr:port.
int openSocket(int family, int type, const char* addr, std::uint16_t port, bool listen, bool connect) {
  // The socket belongs to the network namespace the calling thread is in at this moment and stays
  // there after the thread leaves it, which is why callers wrap this in run().
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (listen) {
    // Binding to port 0 lets the kernel choose a free port, read later with localPort. A UDP
    // socket stops at the bind and so stays unconnected.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
      ADD_FAILURE() << "bind/listen " << addr << ": " << std::strerror(errno);
    }
  } else if (connect) {
    // For UDP this sends nothing; it fixes the remote address, which is what turns the socket into
    // a flow with two ends.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ADD_FAILURE() << "connect " << addr << ": " << std::strerror(errno);
    }
  }
  return fd;
}

std::string selfExe() {
  char buf[4096];
  // readlink does not terminate the string, so the returned length decides how much is used; a
  // failure gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Waits for the next flow record and skips errors other than the shutdown, which yields an empty
// Flow.
client::Flow next(SockDiagFlowMonitor& m) {
  client::FlowAddr rec{};
  for (;;) {
    const auto r = m.Receive(rec);
    if (r.error == client::kFlowShutDown) return {};
    if (r.error != 0) continue;
    return *client::ParseFlowAddr(rec);
  }
}

// Converts to the 16-byte form a Flow carries, so addresses can be compared directly.
std::array<std::uint8_t, 16> v4(const char* text) {
  std::uint8_t a[4];
  ::inet_pton(AF_INET, text, a);
  return client::flowAddrBytes(a);
}

TEST(SockDiagFlowMonitor, ReportsOwnConnectionsAsTheyOpenAndClose) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces (run as root; not skipped)";
  auto lab = LabNetwork::Create("ostrell-fl");
  ASSERT_TRUE(lab) << lab.error().message();
  Fd tcpServer, udpServer, tcpClient, udpClient, udpUnconnected, clientListener, accepted;
  // The servers sit in the other namespace. They belong to this same process, but the monitor is
  // created in the client namespace and reports the client ends alone.
  ASSERT_TRUE((*lab)->gateway().run([&] {
    tcpServer.fd = openSocket(AF_INET, SOCK_STREAM, "192.0.2.1", 0, true, false);
    udpServer.fd = openSocket(AF_INET, SOCK_DGRAM, "192.0.2.1", 0, true, false);
  }));
  std::unique_ptr<SockDiagFlowMonitor> monitor;
  ASSERT_TRUE((*lab)->client().run([&] {
    platform::linuxos::SockDiagOptions o;
    // A short poll interval keeps the wait for each change brief.
    o.pollInterval = 50ms;
    auto m = SockDiagFlowMonitor::Create(o);
    ASSERT_TRUE(m) << m.error().message();
    monitor = std::move(*m);
    // Not flows: a listener and an unconnected UDP socket, opened before the flows.
    clientListener.fd = openSocket(AF_INET, SOCK_STREAM, "192.0.2.2", 0, true, false);
    udpUnconnected.fd = openSocket(AF_INET, SOCK_DGRAM, "192.0.2.2", 0, true, false);
    tcpClient.fd = openSocket(AF_INET, SOCK_STREAM, "192.0.2.1", localPort(tcpServer.fd), false, true);
    udpClient.fd = openSocket(AF_INET, SOCK_DGRAM, "192.0.2.1", localPort(udpServer.fd), false, true);
  }));
  ASSERT_TRUE(monitor);
  const auto pid = static_cast<std::uint32_t>(::getpid());

  // Keyed by IP protocol number, 6 for TCP and 17 for UDP, so the loop ends once one flow of each
  // kind was reported.
  std::map<std::uint8_t, client::Flow> seen;
  while (seen.size() < 2) {
    const auto f = next(*monitor);
    ASSERT_EQ(f.event, client::kFlowEstablished) << "nothing ends before the flows are seen";
    EXPECT_NE(f.localPort, localPort(clientListener.fd)) << "a listener is no flow";
    EXPECT_NE(f.localPort, localPort(udpUnconnected.fd)) << "unconnected UDP is no flow";
    seen[f.protocol] = f;
  }
  struct Want {
    std::uint8_t protocol;
    int clientFd;
    int serverFd;
  };
  for (const Want w : {Want{6, tcpClient.fd, tcpServer.fd}, Want{17, udpClient.fd, udpServer.fd}}) {
    const auto& f = seen[w.protocol];
    EXPECT_EQ(f.layer, client::kFlowLayer);
    EXPECT_EQ(f.processID, pid) << int(w.protocol);
    EXPECT_EQ(f.localPort, localPort(w.clientFd)) << int(w.protocol);
    EXPECT_EQ(f.remotePort, localPort(w.serverFd)) << int(w.protocol);
    EXPECT_EQ(f.remoteAddr, v4("192.0.2.1"));
    EXPECT_EQ(f.localAddr, v4("192.0.2.2"));
    EXPECT_FALSE(f.loopback);
    EXPECT_FALSE(f.ipv6);
  }
  EXPECT_EQ(monitor->ImageName(pid), selfExe());
  EXPECT_EQ(monitor->ImageName(0x7ffffff0), "") << "no such process";

  // Only the client ends are closed; the servers stay open, so the two end records must come from
  // the clients.
  tcpClient.reset();
  udpClient.reset();
  std::set<std::uint8_t> ended;
  while (ended.size() < 2) {
    const auto f = next(*monitor);
    ASSERT_EQ(f.event, client::kFlowDeleted);
    EXPECT_EQ(f.processID, pid) << "the owner is kept for the end";
    // The socket is gone and its port can no longer be asked for, so it is compared with the one
    // recorded when the flow opened.
    EXPECT_EQ(f.localPort, seen[f.protocol].localPort);
    ended.insert(f.protocol);
  }

  // Shutdown from another thread wakes a waiting receive at once.
  std::thread stopper([&] { monitor->Shutdown(); });
  client::FlowAddr rec{};
  EXPECT_EQ(monitor->Receive(rec).error, client::kFlowShutDown);
  stopper.join();
  EXPECT_EQ(monitor->Receive(rec).error, client::kFlowShutDown) << "and stays shut down";
  monitor->Close();
}

// Both ends of each connection live in one namespace here, so two connections give four flows.
TEST(SockDiagFlowMonitor, FlagsLoopbackAndIPv6) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces (run as root; not skipped)";
  auto lab = LabNetwork::Create("ostrell-fl");
  ASSERT_TRUE(lab) << lab.error().message();
  Fd listener4, listener6, client4, client6, accepted4, accepted6;
  std::unique_ptr<SockDiagFlowMonitor> monitor;
  ASSERT_TRUE((*lab)->client().run([&] {
    platform::linuxos::SockDiagOptions o;
    o.pollInterval = 50ms;
    auto m = SockDiagFlowMonitor::Create(o);
    ASSERT_TRUE(m) << m.error().message();
    monitor = std::move(*m);
    listener4.fd = openSocket(AF_INET, SOCK_STREAM, "127.0.0.1", 0, true, false);
    listener6.fd = openSocket(AF_INET6, SOCK_STREAM, "::1", 0, true, false);
    client4.fd = openSocket(AF_INET, SOCK_STREAM, "127.0.0.1", localPort(listener4.fd), false, true);
    client6.fd = openSocket(AF_INET6, SOCK_STREAM, "::1", localPort(listener6.fd), false, true);
    // Accepting gives the server ends descriptors of their own to compare. An accepted socket has
    // the listener's port as its local port, so it is found in the map under that port.
    accepted4.fd = ::accept4(listener4.fd, nullptr, nullptr, SOCK_CLOEXEC);
    accepted6.fd = ::accept4(listener6.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }));
  ASSERT_TRUE(monitor);
  std::map<std::uint16_t, client::Flow> seen;  // by local port: both ends of both connections
  while (seen.size() < 4) {
    const auto f = next(*monitor);
    ASSERT_EQ(f.event, client::kFlowEstablished);
    seen[f.localPort] = f;
  }
  for (const int fd : {client4.fd, accepted4.fd, client6.fd, accepted6.fd}) {
    const bool six = fd == client6.fd || fd == accepted6.fd;
    ASSERT_TRUE(seen.contains(localPort(fd))) << fd;
    const auto& f = seen[localPort(fd)];
    EXPECT_TRUE(f.loopback) << localPort(fd);
    EXPECT_EQ(f.ipv6, six) << localPort(fd);
  }
  monitor->Shutdown();
  monitor->Close();
}

// The flow table over the kernel: the test process's own connection counted for its own
// executable, then gone.
class Observed : public client::FlowMonitor {
 public:
  // Wraps the real monitor to learn when its user has finished with a record. Receive counts its
  // entries in entered_ and copies that count to returned_ on the way out, so entered_ is ahead
  // exactly while a call is under way.
  explicit Observed(std::unique_ptr<client::FlowMonitor> inner) : inner_(std::move(inner)) {}
  client::FlowReceive Receive(std::span<std::uint8_t, client::kFlowAddrSize> record) override {
    {
      std::lock_guard lock(mu_);
      ++entered_;
      cv_.notify_all();
    }
    // Called without the lock because it can wait a long time, and waitHandled needs the mutex
    // meanwhile.
    auto r = inner_->Receive(record);
    std::lock_guard lock(mu_);
    if (r.error == 0) last_ = *client::ParseFlowAddr(record);
    // No notification here: the caller has the record but has not worked on it yet. The signal
    // comes when it enters Receive again.
    returned_ = entered_;
    return r;
  }
  std::string ImageName(std::uint32_t pid) override { return inner_->ImageName(pid); }
  void Shutdown() override { inner_->Shutdown(); }
  void Close() override { inner_->Close(); }
  // Waits until a record with this event and local port was handled.
  bool waitHandled(std::uint8_t event, std::uint16_t port) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      // A first call sets entered_ to 1 and, on returning the record, returned_ to 1. The second
      // call makes entered_ 2, which shows that the caller came back and so is done with last_.
      if (entered_ > returned_ && last_.event == event && last_.localPort == port) return true;
      return false;
    });
  }

 private:
  std::unique_ptr<client::FlowMonitor> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, returned_ = 0;
  client::Flow last_;
};

TEST(SockDiagFlowMonitor, FeedsTheFlowTable) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces (run as root; not skipped)";
  auto lab = LabNetwork::Create("ostrell-fl");
  ASSERT_TRUE(lab) << lab.error().message();
  Fd server, conn;
  ASSERT_TRUE((*lab)->gateway().run([&] { server.fd = openSocket(AF_INET, SOCK_STREAM, "192.0.2.1", 0, true, false); }));
  std::unique_ptr<SockDiagFlowMonitor> monitor;
  ASSERT_TRUE((*lab)->client().run([&] {
    platform::linuxos::SockDiagOptions o;
    o.pollInterval = 50ms;
    auto m = SockDiagFlowMonitor::Create(o);
    ASSERT_TRUE(m) << m.error().message();
    monitor = std::move(*m);
  }));
  ASSERT_TRUE(monitor);
  auto observed = std::make_unique<Observed>(std::move(monitor));
  // Taken before ownership moves to the tracker; usable as long as the tracker keeps the monitor.
  Observed* obs = observed.get();
  std::stop_source ctx;
  // Started before the connection is opened, so the tracker is there to receive its opening
  // record.
  auto tracker = client::FlowTracker::start(ctx.get_token(), std::move(observed));
  ASSERT_TRUE((*lab)->client().run(
      [&] { conn.fd = openSocket(AF_INET, SOCK_STREAM, "192.0.2.1", localPort(server.fd), false, true); }));
  // The census is read only after this wait, since the connection may exist in the kernel before
  // the tracker has counted it.
  ASSERT_TRUE(obs->waitHandled(client::kFlowEstablished, localPort(conn.fd)));
  EXPECT_EQ(tracker->Census(), (std::map<std::string, int>{{selfExe(), 1}}));
  // Saved now because the reset closes the socket, and the wait for the end record still needs the
  // port.
  const auto port = localPort(conn.fd);
  conn.reset();
  ASSERT_TRUE(obs->waitHandled(client::kFlowDeleted, port));
  EXPECT_TRUE(tracker->Census().empty());
  ctx.request_stop();
}

}  // namespace
