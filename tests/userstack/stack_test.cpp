// The stack's packet-device face and its dial checks, driven with hand-made packets: the
// stack's own ICMP answers show what reached it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "common/async.h"
#include "support/packets.h"
#include "userstack/stack.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using userstack::Stack;

constexpr std::uint8_t kLocal[4] = {10, 66, 0, 2};
constexpr std::uint8_t kPeer[4] = {10, 66, 0, 1};
constexpr std::uint8_t kOther[4] = {10, 66, 0, 3};  // a second stack's address

Packet echo(std::uint16_t seq, std::size_t payload, const std::uint8_t (&dst)[4] = kLocal) {
  std::vector<std::uint8_t> icmp(8 + payload, 0x5a);
  icmp[0] = 8;
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  testpackets::put16(&icmp[4], 0x77);
  testpackets::put16(&icmp[6], seq);
  testpackets::put16(&icmp[2], testpackets::checksum(icmp.data(), icmp.size()));
  return testpackets::ipv4(kPeer, dst, 1, icmp);
}

std::unique_ptr<Stack> newStack(int mtu = 1500) {
  auto s = Stack::New(asio::ip::make_address("10.66.0.2"), {asio::ip::make_address("10.66.0.53")}, mtu);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return s.ok() ? std::move(*s) : nullptr;
}

common::Result<std::size_t> write(Stack& s, const std::vector<Packet>& packets, std::size_t offset = 0) {
  std::vector<std::span<const std::uint8_t>> bufs(packets.begin(), packets.end());
  return s.Write(bufs, offset);
}

// The next packet of the stack with `room` bytes of buffer after a 4-byte offset.
Packet readOne(Stack& s, std::size_t room = 2000) {
  std::vector<std::uint8_t> buf(4 + room);
  std::span<std::uint8_t> b(buf);
  std::size_t size = 0;
  auto n = s.Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 4);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
  if (!n.ok() || *n != 1) return {};
  return Packet(buf.begin() + 4, buf.begin() + 4 + static_cast<std::ptrdiff_t>(size));
}

// The stack's echo reply to `seq`: type 0 from the stack to the peer.
bool isReply(const Packet& p, std::uint16_t seq, const std::uint8_t (&src)[4] = kLocal) {
  return p.size() >= 28 && p[9] == 1 && p[20] == 0 && (p[26] << 8 | p[27]) == seq &&
         std::equal(src, src + 4, p.begin() + 12) && std::equal(kPeer, kPeer + 4, p.begin() + 16);
}

TEST(UserStack, NewRefusesWhatIsNotIPv4AndKeepsIPv4Resolvers) {
  struct Case {
    const char* local;
    int mtu;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"fd00::2", 1500, "userstack: tunnel address fd00::2 is not IPv4"},
           {"::ffff:10.66.0.2", 1500, "userstack: tunnel address ::ffff:10.66.0.2 is not IPv4"},
           {"10.66.0.2", 0, "userstack: invalid MTU 0"},
           {"10.66.0.2", -5, "userstack: invalid MTU -5"},
           {"10.66.0.2", 24, "userstack: invalid MTU 24"},  // lwIP could fragment nothing
           {"10.66.0.2", 67, "userstack: invalid MTU 67"},
       }) {
    auto s = Stack::New(asio::ip::make_address(c.local), {}, c.mtu);
    ASSERT_FALSE(s.ok()) << c.local << " " << c.mtu;
    EXPECT_EQ(s.error().message(), c.want);
  }
  auto s = Stack::New(asio::ip::make_address("10.66.0.2"),
                      {asio::ip::make_address("1.1.1.1"), asio::ip::make_address("2606:4700::1111"),
                       asio::ip::make_address("::ffff:9.9.9.9"), asio::ip::make_address("8.8.8.8")},
                      1280);
  ASSERT_TRUE(s.ok());
  auto dns = (*s)->DNSServers();
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].to_string(), "1.1.1.1");
  EXPECT_EQ(dns[1].to_string(), "8.8.8.8");
  EXPECT_EQ((*s)->LocalAddr().to_string(), "10.66.0.2");
  EXPECT_EQ(*(*s)->MTU(), 1280);
  EXPECT_EQ(*(*s)->Name(), "proxy");
  EXPECT_EQ((*s)->BatchSize(), 1);
  // 68, the least MTU IPv4 allows, is the smallest accepted.
  auto least = Stack::New(asio::ip::make_address("10.66.0.2"), {}, 68);
  ASSERT_TRUE(least.ok()) << least.error().message();
  EXPECT_EQ(*(*least)->MTU(), 68);
  auto none = Stack::New(asio::ip::make_address("10.66.0.2"), {asio::ip::make_address("fd00::53")}, 1280);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->DNSServers().empty());
}

TEST(UserStack, EventsCarryOneUpAndEndAtClose) {
  auto s = newStack();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Events().tryNext(), client::DeviceEvent::Up);
  EXPECT_EQ(s->Events().tryNext(), std::nullopt);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(s->Events().next(), std::nullopt);
  EXPECT_TRUE(s->Close().ok()) << "a second Close is harmless";
}

TEST(UserStack, WriteInjectsIPv4AndCountsTheRest) {
  auto s = newStack();
  ASSERT_TRUE(s);
  Packet v6(40, 0);
  v6[0] = 0x60;
  auto n = write(*s, {v6, echo(1, 16), Packet{}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(s->DroppedFrames(), 1u);
  EXPECT_TRUE(isReply(readOne(*s), 1)) << "the IPv4 ping reached the stack";

  // An offset beyond a buffer counts; a buffer that ends at the offset is skipped.
  Packet shifted(3, 0xee);
  auto e = echo(2, 16);
  shifted.insert(shifted.end(), e.begin(), e.end());
  n = write(*s, {shifted, Packet(2, 0x45), Packet(3, 0x45)}, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(s->DroppedFrames(), 2u);
  EXPECT_TRUE(isReply(readOne(*s), 2));
}

// Every stack of the process shares one lwIP, which would take a packet for any stack's
// address on whichever interface it came in.
TEST(UserStack, APacketForAnotherStacksAddressIsDropped) {
  auto a = newStack();
  auto b = Stack::New(asio::ip::make_address("10.66.0.3"), {}, 1500);
  ASSERT_TRUE(a && b.ok());
  // The first ping is addressed to a but comes in through b.
  ASSERT_TRUE(write(**b, {echo(1, 16), echo(2, 16, kOther)}).ok());
  EXPECT_TRUE(isReply(readOne(**b), 2, kOther)) << "the first answer b gives is to its own ping";
  EXPECT_EQ((*b)->DroppedFrames(), 0u);
}

TEST(UserStack, ReadSkipsWhatDoesNotFitAndRefusesABadOffset) {
  auto s = newStack();
  ASSERT_TRUE(s);
  ASSERT_TRUE(write(*s, {echo(10, 400), echo(11, 16)}).ok());
  // Room for 100 bytes: the 428-byte reply is lost, the 44-byte one comes.
  EXPECT_TRUE(isReply(readOne(*s, 100), 11));
  EXPECT_EQ(s->OversizePackets(), 1u);

  std::vector<std::uint8_t> buf(10);
  std::span<std::uint8_t> b(buf);
  std::size_t size = 0;
  auto r = s->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 11);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "userstack: read offset 11 out of range");
  auto empty = s->Read({}, std::span<std::size_t>(&size, 1), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
}

TEST(UserStack, StopReadingWakesTheReaderAndRefusesWrites) {
  auto s = newStack();
  ASSERT_TRUE(s);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(2000);
    std::span<std::uint8_t> b(buf);
    std::size_t size = 0;
    return s->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 0);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "nothing to read yet";
  s->StopReading();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file already closed");
  EXPECT_TRUE(common::Is(r.error(), common::ErrClosed));
  auto w = write(*s, {echo(1, 16)});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "file already closed");
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
}

template <typename T>
T run(std::function<common::Task<T>()> f) {
  return common::runSync<T>(std::move(f));
}

TEST(UserStack, DialsRefuseIPv6AndSendNothing) {
  auto s = newStack();
  ASSERT_TRUE(s);
  for (const char* dest : {"[2606:4700::1111]:443", "[::ffff:1.2.3.4]:80"}) {
    auto tcp = run<common::Result<std::shared_ptr<userstack::TcpConn>>>(
        [&]() { return s->DialTCP({}, dest); });
    ASSERT_FALSE(tcp.ok());
    EXPECT_EQ(tcp.error().message(), std::string("userstack: ") + dest + ": only IPv4 destinations are supported");
    auto udp = run<common::Result<std::shared_ptr<userstack::UdpConn>>>(
        [&]() { return s->DialUDP({}, dest); });
    ASSERT_FALSE(udp.ok());
    EXPECT_EQ(udp.error().message(), std::string("userstack: ") + dest + ": only IPv4 destinations are supported");
  }
  // Nothing left the stack before this ping's answer.
  ASSERT_TRUE(write(*s, {echo(5, 16)}).ok());
  EXPECT_TRUE(isReply(readOne(*s), 5));
}

TEST(UserStack, DialWithAFinishedContextFailsWithItsError) {
  auto s = newStack();
  ASSERT_TRUE(s);
  std::stop_source stop;
  stop.request_stop();
  auto udp = run<common::Result<std::shared_ptr<userstack::UdpConn>>>(
      [&]() { return s->DialUDP({stop.get_token()}, "10.66.0.1:53"); });
  ASSERT_FALSE(udp.ok());
  EXPECT_TRUE(common::Is(udp.error(), common::ErrCanceled)) << udp.error().message();
  auto tcp = run<common::Result<std::shared_ptr<userstack::TcpConn>>>(
      [&]() { return s->DialTCP({{}, userstack::Clock::now() - 1s}, "10.66.0.1:80"); });
  ASSERT_FALSE(tcp.ok());
  EXPECT_TRUE(common::Is(tcp.error(), userstack::ErrDeadlineExceeded)) << tcp.error().message();
}

// A TCP dial sends a SYN from the tunnel address with our window scale; a stop request
// while it waits ends it with the context's error.
TEST(UserStack, DialSendsASynAndEndsOnStop) {
  auto s = newStack(1400);
  ASSERT_TRUE(s);
  std::stop_source stop;
  asio::io_context io;
  auto fut = asio::co_spawn(io, s->DialTCP({stop.get_token()}, "10.66.0.1:8080"), asio::use_future);
  std::thread t([&] { io.run(); });
  auto syn = readOne(*s);
  stop.request_stop();
  t.join();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::Is(r.error(), common::ErrCanceled)) << r.error().message();
  ASSERT_GE(syn.size(), 40u);
  EXPECT_EQ(syn[9], 6);
  EXPECT_TRUE(std::equal(kLocal, kLocal + 4, syn.begin() + 12));
  EXPECT_TRUE(std::equal(kPeer, kPeer + 4, syn.begin() + 16));
  EXPECT_EQ(syn[22] << 8 | syn[23], 8080);
  EXPECT_EQ(syn[33] & 0x3f, 0x02) << "SYN";
  // Options: MSS from the MTU, window scale 7, SACK permitted.
  const std::size_t hl = (syn[32] >> 4) * 4u;
  std::map<int, std::vector<std::uint8_t>> opts;
  for (std::size_t i = 40; i < 20 + hl;) {
    if (syn[i] == 0) break;
    if (syn[i] == 1) { ++i; continue; }
    opts[syn[i]] = std::vector<std::uint8_t>(syn.begin() + i + 2, syn.begin() + i + syn[i + 1]);
    i += syn[i + 1];
  }
  ASSERT_TRUE(opts.count(2));
  EXPECT_EQ(opts[2][0] << 8 | opts[2][1], 1360);
  ASSERT_TRUE(opts.count(3));
  EXPECT_EQ(opts[3][0], 7);
  EXPECT_TRUE(opts.count(4)) << "SACK permitted";
}

// Random bytes behind an IPv4 first byte, truncated headers and bad lengths: the stack
// drops them and still answers.
TEST(UserStack, GarbageNeverHurtsTheStack) {
  auto s = newStack();
  ASSERT_TRUE(s);
  std::mt19937 rng(7);
  std::vector<Packet> junk;
  for (int i = 0; i < 2000; ++i) {
    Packet p(rng() % 120);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    if (!p.empty()) p[0] = static_cast<std::uint8_t>(0x40 | (rng() % 16));
    junk.push_back(std::move(p));
  }
  // Well-formed headers with lying lengths and protocols.
  for (std::uint8_t proto : {1, 6, 17, 99}) {
    auto p = testpackets::ipv4(kPeer, kLocal, proto, Packet(8, 0xff));
    testpackets::put16(&p[2], 400);
    junk.push_back(p);
    p = testpackets::ipv4(kPeer, kLocal, proto, Packet(3, 0));
    junk.push_back(p);
  }
  for (const auto& p : junk) ASSERT_TRUE(write(*s, {p}).ok());
  ASSERT_TRUE(write(*s, {echo(9, 16)}).ok());
  for (int i = 0; i < 50; ++i) {
    auto p = readOne(*s);
    if (isReply(p, 9)) return;
  }
  FAIL() << "no answer to the ping after the garbage";
}

}  // namespace
