// The stack against the Linux kernel: a TUN device in a network namespace of the test's
// own, two pump threads between it and the stack, and kernel sockets as the far side.
// Needs root.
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
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "platform/linux/netns.h"
#include "platform/linux/tun_device.h"
#include "support/packets.h"
#include "userstack/stack.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::linuxos::NetNamespace;
using platform::linuxos::TunDevice;
using userstack::Clock;
using userstack::Stack;
using userstack::TcpConn;
using Bytes = std::vector<std::uint8_t>;

// All three addresses lie in the device's /24, so the kernel sends packets for kLocal into the TUN
// device, where the stack picks them up. kSilent would go the same way, but its /32 blackhole
// route is more specific and wins.
constexpr const char* kKernel = "10.201.0.1";
constexpr const char* kLocal = "10.201.0.2";
constexpr const char* kSilent = "10.201.0.77";
constexpr int kMtu = 1400;

Bytes pattern(std::size_t n, unsigned seed) { return testpackets::patternBytes(n, seed); }

// Gives each test its own namespace, device and stack. A packet from the stack goes through
// pumpDown into the device and up to a kernel socket, and the answer returns through pumpUp. The
// test's thread may block in kernel calls because coroutines run on io_thread_.
class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT leaves SetUp early, but TearDown still runs, so it must cope with
    // members that were never set.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    static int serial = 0;
    platform::linuxos::removeStaleNamespaces("ustk");
    // The process id separates test processes running side by side, and the serial number
    // separates tests within one process.
    auto ns = NetNamespace::Create("ustk-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    common::Status made;
    // The device belongs to the namespace it is created in, hence the run call. Its own error
    // travels out through made, apart from the status that run returns.
    ASSERT_TRUE(ns_->run([&] {
                     auto t = TunDevice::Create("ust0", kMtu);
                     if (t.ok())
                       tun_ = std::move(*t);
                     else
                       made = t.error();
                   }).ok());
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_TRUE(ns_->ip({"addr", "add", std::string(kKernel) + "/24", "dev", "ust0"}).ok());
    // The silent host: what goes to it vanishes.
    ASSERT_TRUE(ns_->ip({"route", "add", "blackhole", std::string(kSilent) + "/32"}).ok());
    auto s = Stack::New(asio::ip::make_address(kLocal), {}, kMtu);
    ASSERT_TRUE(s.ok()) << s.error().message();
    stack_ = std::move(*s);
    // The threads start last because the pumps use tun_ and stack_ unchecked. After an earlier
    // failure they do not exist, and joinable() is false in TearDown.
    up_ = std::thread([this] { pumpUp(); });
    down_ = std::thread([this] { pumpDown(); });
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The pumps loop until a read or write fails, so their two sources are stopped before the
    // joins, which would otherwise wait forever. The stack is closed once no pump uses it.
    if (stack_) stack_->StopReading();
    if (tun_) (void)tun_->Close();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    if (stack_) (void)stack_->Close();
    // Without the work guard, run() returns as soon as nothing is pending, and the thread can be
    // joined.
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Kernel to stack.
  void pumpUp() {
    std::vector<Bytes> store(TunDevice::kBatchSize, Bytes(65536));
    // The spans point into store, which therefore must not be resized while the loop runs.
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(bufs.size());
    for (;;) {
      auto n = tun_->Read(bufs, sizes, 0);
      if (!n) return;
      for (std::size_t i = 0; i < *n; ++i) {
        std::span<const std::uint8_t> p(store[i].data(), sizes[i]);
        // A batch from the device is handed on one packet at a time, each cut to the length Read
        // reported for it.
        if (!stack_->Write(std::span<const std::span<const std::uint8_t>>(&p, 1), 0)) return;
      }
    }
  }
  // Stack to kernel.
  void pumpDown() {
    // An IPv4 packet has at most 65535 bytes, so any packet fits.
    Bytes buf(65536);
    std::span<std::uint8_t> b(buf);
    std::size_t size = 0;
    for (;;) {
      auto n = stack_->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 0);
      if (!n) return;
      std::span<const std::uint8_t> p(buf.data(), size);
      if (!tun_->Write(std::span<const std::span<const std::uint8_t>>(&p, 1), 0)) return;
    }
  }

  // A kernel socket of the namespace bound to kKernel:port.
  int kernelSocket(int type, std::uint16_t port) {
    int fd = -1;
    // A socket stays in the namespace where it was created, so only its creation needs run;
    // afterwards the test's thread uses it directly. Failures are recorded with EXPECT, as ASSERT
    // cannot be used in a function that returns a value, so callers check for -1 themselves.
    EXPECT_TRUE(ns_->run([&] {
                     fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
                     int one = 1;
                     ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                     sockaddr_in a{};
                     a.sin_family = AF_INET;
                     a.sin_port = htons(port);
                     ::inet_pton(AF_INET, kKernel, &a.sin_addr);
                     if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                         (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
                       ::close(fd);
                       fd = -1;
                     }
                   }).ok());
    EXPECT_GE(fd, 0);
    return fd;
  }

  template <typename T>
  T await(asio::awaitable<T> a) {
    // Blocks the calling thread while io_thread_ runs the coroutine. Called from io_thread_
    // itself, it would wait for work that only that thread can do.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  std::shared_ptr<TcpConn> dial(const std::string& dest) {
    auto c = await(stack_->DialTCP({}, dest));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? *c : nullptr;
  }

  // A stack connection to the kernel's listener lfd on port 9000, and the kernel's end.
  std::pair<std::shared_ptr<TcpConn>, int> connectTo(int lfd) {
    auto conn = dial(std::string(kKernel) + ":9000");
    if (!conn) return {nullptr, -1};
    // The kernel completes the handshake from the listen backlog without an accept, so dialling
    // first and accepting afterwards works on a single thread.
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    return {conn, fd};
  }

  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<TunDevice> tun_;
  std::unique_ptr<Stack> stack_;
  std::thread up_, down_, io_thread_;
  asio::io_context io_;
  // Declared after io_, whose executor it takes. It keeps run() from returning between tests'
  // coroutines, when nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
};

// Reads until the peer's FIN. An error ends it the same way, so callers notice a broken transfer
// by comparing the bytes.
Bytes readAllKernel(int fd) {
  Bytes got;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
}

bool writeAllKernel(int fd, const Bytes& data) {
  for (std::size_t off = 0; off < data.size();) {
    // write may take only part of the data, so off moves by what was accepted.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The stack reports the end of the stream as ErrEOF, which here means success; any other error is
// passed on. c is held by value so that the connection lives as long as the coroutine.
asio::awaitable<common::Result<Bytes>> readAllStack(std::shared_ptr<TcpConn> c) {
  Bytes got;
  std::vector<std::uint8_t> buf(100000);
  for (;;) {
    auto n = co_await c->readSome(buf);
    if (!n) {
      if (common::Is(n.error(), common::ErrEOF)) co_return got;
      co_return n.error();
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST_F(KernelPeer, TcpCarriesMegabytesBothWaysAtOnce) {
  const int lfd = kernelSocket(SOCK_STREAM, 9000);
  ASSERT_GE(lfd, 0);
  const auto [conn, fd] = connectTo(lfd);
  ASSERT_TRUE(conn && fd >= 0);
  EXPECT_EQ(conn->localEndpoint().address().to_string(), kLocal);
  EXPECT_EQ(conn->remoteEndpoint().port(), 9000);

  const Bytes up = pattern(12 << 20, 1), down = pattern(10 << 20, 2);
  // Both readers and the kernel's writer must be running before the stack writes. 12 MiB is meant
  // to exceed what buffers hold, and the write below is awaited, so without a reader it could
  // stall.
  auto kernelReads = std::async(std::launch::async, [&] { return readAllKernel(fd); });
  auto kernelWrites = std::async(std::launch::async, [&] {
    const bool ok = writeAllKernel(fd, down);
    ::shutdown(fd, SHUT_WR);
    return ok;
  });
  auto stackReads = asio::co_spawn(io_, readAllStack(conn), asio::use_future);
  auto wrote = await(conn->write(up));
  ASSERT_TRUE(wrote.ok()) << wrote.error().message();
  EXPECT_EQ(*wrote, up.size());
  // Sends the FIN that readAllKernel waits for; without it kernelReads would never finish.
  conn->shutdownSend();

  auto got = stackReads.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == down) << "stack received " << got->size() << " of " << down.size();
  EXPECT_TRUE(kernelWrites.get());
  // A future gives its value once, so it is stored for both the comparison and the message.
  const Bytes atKernel = kernelReads.get();
  EXPECT_TRUE(atKernel == up) << "kernel received " << atKernel.size() << " of " << up.size();
  ::close(fd);
  ::close(lfd);
}

// Either side finishes sending first and still receives what the other sends afterwards.
TEST_F(KernelPeer, TcpHalfCloseEitherWay) {
  const int lfd = kernelSocket(SOCK_STREAM, 9000);
  ASSERT_GE(lfd, 0);
  for (const bool stackFirst : {true, false}) {
    SCOPED_TRACE(stackFirst ? "stack shuts down first" : "kernel shuts down first");
    const auto [conn, fd] = connectTo(lfd);
    ASSERT_TRUE(conn && fd >= 0);
    // Each side writes everything before the other starts to read, so these sizes must fit the
    // buffers along the way. Larger ones could block the test.
    const Bytes a = pattern(300000, 3), b = pattern(200000, 4);
    if (stackFirst) {
      ASSERT_TRUE(await(conn->write(a)).ok());
      conn->shutdownSend();
      // readAllKernel returns at the FIN, so this also proves that the stack's shutdown arrived
      // while its receiving side stayed open.
      EXPECT_TRUE(readAllKernel(fd) == a) << "the kernel saw FIN after the data";
      ASSERT_TRUE(writeAllKernel(fd, b));
      ::shutdown(fd, SHUT_WR);
      auto got = await(readAllStack(conn));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == b);
    } else {
      ASSERT_TRUE(writeAllKernel(fd, b));
      ::shutdown(fd, SHUT_WR);
      auto got = await(readAllStack(conn));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == b);
      // The stack has already read the kernel's end of stream here, and its own sending side must
      // still work.
      auto w = await(conn->write(a));
      ASSERT_TRUE(w.ok()) << w.error().message();
      conn->shutdownSend();
      EXPECT_TRUE(readAllKernel(fd) == a);
    }
    ::close(fd);
  }
  ::close(lfd);
}

// A shutdown asked for while a write still waits for room goes out however that write ends:
// here by its deadline, after what it had queued.
TEST_F(KernelPeer, TcpShutdownDuringAWriteThatTimesOutStillSendsFin) {
  const int lfd = kernelSocket(SOCK_STREAM, 9000);
  ASSERT_GE(lfd, 0);
  const auto [conn, fd] = connectTo(lfd);
  ASSERT_TRUE(conn && fd >= 0);
  // More than the stack's send buffer and the kernel's receive buffer hold together.
  const Bytes big = pattern(64 << 20, 5);
  auto wrote = asio::co_spawn(io_, conn->write(big), asio::use_future);
  pollfd pfd{fd, POLLIN, 0};
  // Waits until data has arrived, so the write is under way when the shutdown is asked for.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the write's first bytes reach the kernel";
  conn->shutdownSend();
  // A deadline of now ends the pending write. It is set after shutdownSend, so the shutdown
  // request meets a write that is still waiting.
  conn->setWriteDeadline(Clock::now());
  auto w = wrote.get();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(common::Is(w.error(), common::ErrTimeout)) << w.error().message();
  // If no FIN came, the read would fail after 20 seconds with n at -1 instead of hanging the test.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t got = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "no FIN after " << got << " bytes";
  EXPECT_GT(got, 0u);
  // Fewer bytes than the 67108864 of big show that the write was cut short and did not simply
  // finish.
  EXPECT_LT(got, big.size());
  ::close(fd);
  ::close(lfd);
}

TEST_F(KernelPeer, TcpReadDeadlineThenData) {
  const int lfd = kernelSocket(SOCK_STREAM, 9000);
  ASSERT_GE(lfd, 0);
  const auto [conn, fd] = connectTo(lfd);
  ASSERT_TRUE(conn && fd >= 0);
  conn->setReadDeadline(Clock::now() + 200ms);
  std::vector<std::uint8_t> buf(16);
  auto r = await(conn->readSome(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::Is(r.error(), common::ErrTimeout)) << r.error().message();
  // An empty time point removes the deadline; the old one has passed and would fail the next read
  // as well.
  conn->setReadDeadline({});
  ASSERT_TRUE(writeAllKernel(fd, Bytes{'h', 'i'}));
  r = await(conn->readSome(buf));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)), "hi");
  // A reset from the kernel ends the next read with the stack's error.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  // Closing with a linger time of zero sends RST instead of FIN, so the read has to end in an
  // error and not in ErrEOF.
  r = await(conn->readSome(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::Is(r.error(), userstack::ErrConnectionReset)) << r.error().message();
  ::close(lfd);
}

TEST_F(KernelPeer, TcpDialFailures) {
  // No listener: the kernel answers with RST.
  auto refused = await(stack_->DialTCP({}, std::string(kKernel) + ":9009"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(common::Is(refused.error(), userstack::ErrConnectionRefused)) << refused.error().message();
  EXPECT_EQ(refused.error().message(), "connection refused");

  // A silent host: the dial ends at the deadline, or when stop is requested.
  auto timed = await(stack_->DialTCP({{}, Clock::now() + 700ms}, std::string(kSilent) + ":80"));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(common::Is(timed.error(), userstack::ErrDeadlineExceeded)) << timed.error().message();

  std::stop_source stop;
  auto pending = asio::co_spawn(io_, stack_->DialTCP({stop.get_token()}, std::string(kSilent) + ":80"),
                                asio::use_future);
  // The dial must still be pending after 300 ms; otherwise the result below would not show that
  // the stop request ended it.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  // The bound makes a dial that ignores the stop request fail the test here, before get() could
  // block on it.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto canceled = pending.get();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(common::Is(canceled.error(), common::ErrCanceled)) << canceled.error().message();
}

TEST_F(KernelPeer, UdpBothWays) {
  const int fd = kernelSocket(SOCK_DGRAM, 9053);
  ASSERT_GE(fd, 0);
  auto c = await(stack_->DialUDP({}, std::string(kKernel) + ":9053"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto conn = *c;
  const std::string msg = "ping through the stack";
  auto w = await(conn->write(common::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
  ASSERT_TRUE(w.ok()) << w.error().message();
  char buf[2000];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // Fills from with the stack's address and port, which the checks below compare and the replies
  // then use as their destination.
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, static_cast<ssize_t>(msg.size()));
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), msg);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), kLocal);
  EXPECT_EQ(ntohs(from.sin_port), conn->localEndpoint().port());

  // Two datagrams come back as two reads; a big one crosses fragmented.
  const Bytes big = pattern(5000, 9);
  ASSERT_EQ(::sendto(fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
  ASSERT_EQ(::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), fl),
            static_cast<ssize_t>(big.size()));
  // Larger than either datagram, so a read that joined the two would show up as a wrong length.
  std::vector<std::uint8_t> rb(8000);
  auto r = await(conn->read(rb));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(rb.begin(), rb.begin() + static_cast<std::ptrdiff_t>(*r)), "pong");
  r = await(conn->read(rb));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(Bytes(rb.begin(), rb.begin() + static_cast<std::ptrdiff_t>(*r)) == big);

  // Both datagrams are consumed, so this read must run into its deadline; a stray third datagram
  // would make it succeed.
  conn->setReadDeadline(Clock::now() + 150ms);
  r = await(conn->read(rb));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::Is(r.error(), common::ErrTimeout)) << r.error().message();
  ::close(fd);
}

}  // namespace
