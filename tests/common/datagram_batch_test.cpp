// Many datagrams per system call, over real loopback sockets.
#include "common/datagram_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A bound IPv4 loopback UDP socket, optionally connected to another.
struct Socket {
  int fd = -1;
  sockaddr_in addr{};

  // Binds to loopback with port 0, so the kernel picks a free port and tests running side by side
  // cannot collide.
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 4 << 20 is 4 MiB. SO_RCVBUFFORCE needs the CAP_NET_ADMIN capability, so its result is
    // ignored; without it the socket keeps the default receive buffer.
    int big = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reading the name back puts the port the kernel chose into addr; before this it still holds
    // 0, and address(), connectTo() and the sendto calls would have no real destination.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { ::close(fd); }

  common::PeerAddress address() const {
    common::PeerAddress p;
    std::memcpy(&p.addr, &addr, sizeof addr);
    p.len = sizeof addr;
    return p;
  }
  // The tests that pass an empty address to commitRun need this first, as the peer then comes from
  // the connection. A failed ASSERT leaves this function but not the calling test.
  void connectTo(const Socket& other) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&other.addr), sizeof other.addr), 0);
  }

  // Every datagram queued now, each as its bytes (one recv per datagram, the reference).
  std::vector<std::vector<std::uint8_t>> drain() const {
    std::vector<std::vector<std::uint8_t>> out;
    // Larger than the biggest UDP payload (under 65536 bytes), so recv cannot cut a datagram short
    // here.
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty queue gives -1, which ends the loop, as would another error. An
      // empty datagram gives 0 and is kept as an empty entry.
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

// Byte i is seed * 31 + i modulo 256: seed 2 gives 62, 63, 64 and so on. Seeds next to each other
// differ at each position, so swapped datagrams of equal size are noticed.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::uint8_t(seed * 31 + i);
  return d;
}

TEST(RecvBatch, TakesWhatIsQueuedInPartialBatchesInOrder) {
  Socket rx, tx;
  for (std::uint8_t i = 0; i < 7; ++i) {
    const auto d = pattern(100 + i, i);
    ASSERT_EQ(::sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&rx.addr), sizeof rx.addr),
              ssize_t(d.size()));
  }
  common::RecvBatch batch(3, 2048);
  std::vector<int> counts;
  std::vector<std::vector<std::uint8_t>> got;
  for (;;) {
    const int n = batch.receive(rx.fd);
    ASSERT_GE(n, 0);
    counts.push_back(n);
    // The closing 0 is recorded before leaving, so the expected counts also show that an empty
    // queue returns at once with 0: seven datagrams in three slots give 3, 3, 1, 0.
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      auto d = batch.datagram(std::size_t(i));
      got.emplace_back(d.begin(), d.end());
      EXPECT_FALSE(batch.truncated(std::size_t(i)));
      EXPECT_EQ(batch.from(std::size_t(i)), tx.address());
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{3, 3, 1, 0}));
  ASSERT_EQ(got.size(), 7u);
  for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(got[i], pattern(100 + i, i)) << "datagram " << int(i);
}

TEST(RecvBatch, MarksADatagramLargerThanItsSlot) {
  Socket rx, tx;
  const auto big = pattern(3000, 1), small = pattern(10, 2);
  for (const auto* d : {&big, &small}) {
    ::sendto(tx.fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&rx.addr), sizeof rx.addr);
  }
  common::RecvBatch batch(4, 2048);
  // The 3000-byte datagram overflows its 2048-byte slot yet still counts as one; the 10-byte one
  // behind it must arrive whole in the next slot.
  ASSERT_EQ(batch.receive(rx.fd), 2);
  EXPECT_TRUE(batch.truncated(0));
  EXPECT_FALSE(batch.truncated(1));
  EXPECT_EQ(batch.datagram(1).size(), 10u);
}

struct RunCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t messages;  // what the batch hands the kernel
};

class SendBatchRuns : public ::testing::TestWithParam<RunCase> {};

// The receiver must see exactly the datagrams committed, whatever went as one message.
TEST_P(SendBatchRuns, ArriveAsTheDatagramsCommitted) {
  const RunCase& c = GetParam();
  Socket rx, tx;
  tx.connectTo(rx);
  common::SendBatch batch(256, 1 << 20);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    sent.push_back(pattern(c.sizes[i], std::uint8_t(i)));
    // The order is reserve, fill, commit: the bytes are written straight into the batch's own
    // space, and commitRun then takes the same size.
    std::uint8_t* p = batch.reserve(tx.fd, c.sizes[i]);
    std::memcpy(p, sent.back().data(), c.sizes[i]);
    batch.commitRun(c.sizes[i], {});
  }
  EXPECT_EQ(batch.messages(), c.messages);
  batch.flush(tx.fd);
  EXPECT_FALSE(batch.segmentationRefused());
  EXPECT_EQ(batch.dropped(), 0u);
  EXPECT_EQ(batch.sendCalls(), 1u);
  EXPECT_EQ(rx.drain(), sent);
}

// A run is equal sizes with at most one shorter datagram, which closes it. So {1200, 800, 800} is
// 1200 + 800 and then 800 alone, two messages, and {800, 1200, 1200} splits after the first
// because 1200 is longer than 800. Seventy datagrams of 1000 split into 64 and 6.
INSTANTIATE_TEST_SUITE_P(
    Common, SendBatchRuns,
    ::testing::Values(RunCase{"EqualSizesAndAShorterLast", {1200, 1200, 1200, 800}, 1},
                      RunCase{"ALongerOneStartsANewRun", {800, 1200, 1200}, 2},
                      RunCase{"AShorterOneEndsTheRun", {1200, 800, 800}, 2},
                      RunCase{"SixtyFourSegmentsAtMost", std::vector<std::size_t>(70, 1000), 2},
                      RunCase{"NoRunAboveOnePacket", {4000, 4000, 4000}, 3},
                      RunCase{"OneDatagram", {1452}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SendBatch, RunsToDifferentAddressesStaySeparate) {
  Socket a, b, tx;
  common::SendBatch batch(16, 1 << 16);
  const auto d = pattern(1000, 3);
  // A datagram joins only the run directly before it: a a, b b, a makes three messages, not two,
  // even though the last address was seen earlier.
  for (const Socket* to : {&a, &a, &b, &b, &a}) {
    std::memcpy(batch.reserve(tx.fd, d.size()), d.data(), d.size());
    batch.commitRun(d.size(), to->address());
  }
  EXPECT_EQ(batch.messages(), 3u);
  batch.flush(tx.fd);
  EXPECT_EQ(a.drain().size(), 3u);
  EXPECT_EQ(b.drain().size(), 2u);
}

// A socket without UDP checksums is one the kernel will not segment for (EINVAL): the run
// still arrives, datagram by datagram, and later runs are not offered to the kernel again.
TEST(SendBatch, FallsBackWhenTheKernelRefusesSegmentation) {
  Socket rx, tx;
  tx.connectTo(rx);
  int one = 1;
  ASSERT_EQ(::setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  common::SendBatch batch(64, 1 << 16);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int round = 0; round < 2; ++round) {
    for (std::uint8_t i = 0; i < 5; ++i) {
      // Four of 1300 and a last of 200 would form one run. Seeds are 0 to 4 and then 10 to 14, so
      // the two rounds cannot be mistaken for each other.
      sent.push_back(pattern(i < 4 ? 1300 : 200, std::uint8_t(round * 10 + i)));
      std::memcpy(batch.reserve(tx.fd, sent.back().size()), sent.back().data(), sent.back().size());
      batch.commitRun(sent.back().size(), {});
    }
    // The first round is still packed as one message, since the refusal comes with its flush. The
    // second expects 5, one per datagram, which also shows that the count starts afresh after a
    // flush.
    EXPECT_EQ(batch.messages(), round == 0 ? 1u : 5u);
    batch.flush(tx.fd);
    EXPECT_TRUE(batch.segmentationRefused());
  }
  EXPECT_EQ(batch.dropped(), 0u);
  // Drained once after both rounds, so this also checks that the datagrams resent after the
  // refusal come before those of the second round, with no duplicates.
  EXPECT_EQ(rx.drain(), sent);
}

}  // namespace
