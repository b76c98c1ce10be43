// Every UDP datagram size the stack can send, at the MTUs sessions use, goes out as IPv4
// fragments that reassemble into exactly that datagram: contiguous offsets in units of 8,
// "more fragments" on every fragment but the last, no fragment over the MTU.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "common/async.h"
#include "userstack/stack.h"

namespace {

namespace asio = boost::asio;
using userstack::Stack;

constexpr std::size_t kMaxDatagram = 65507;  // 65535 - 20 (IPv4) - 8 (UDP)

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One datagram's fragments as they leave the stack; "" when they reassemble into payload.
std::string checkDatagram(Stack& s, int mtu, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& buf,
                          std::vector<std::uint8_t>& whole) {
  const std::size_t total = 8 + payload.size();
  whole.assign(total, 0);
  std::size_t covered = 0;
  int id = -1;
  for (int n = 0;; ++n) {
    std::span<std::uint8_t> b(buf);
    std::size_t size = 0;
    auto r = s.Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 0);
    if (!r || *r != 1) return "no packet";
    const std::uint8_t* p = buf.data();
    if (size < 20 || (p[0] >> 4) != 4 || p[9] != 17) return "not IPv4/UDP";
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    if (size > static_cast<std::size_t>(mtu)) return "fragment " + std::to_string(n) + " over the MTU";
    if (get16(p + 2) != size) return "total length";
    if (id < 0) id = get16(p + 4);
    if (get16(p + 4) != id) return "a packet of another datagram";
    const std::uint16_t frag = get16(p + 6);
    const bool more = (frag & 0x2000) != 0;
    const std::size_t offset = (frag & 0x1FFF) * 8u;
    const std::size_t len = size - ihl;
    if (offset != covered) return "fragment " + std::to_string(n) + " at offset " + std::to_string(offset);
    if (offset + len > total) return "fragment past the datagram's end";
    std::copy(p + ihl, p + size, whole.begin() + static_cast<std::ptrdiff_t>(offset));
    covered += len;
    if (!more) break;
    if (len % 8 != 0) return "a fragment with more to come is not a multiple of 8";
  }
  if (covered != total) {
    return "the last fragment (no MF) ends at " + std::to_string(covered) + " of " + std::to_string(total);
  }
  if (get16(whole.data() + 4) != total) return "UDP length";
  if (!std::equal(payload.begin(), payload.end(), whole.begin() + 8)) return "payload bytes";
  return "";
}

class Fragmentation : public ::testing::TestWithParam<int> {};

// One MTU per case, so that ctest spreads them over the machine's cores.
TEST_P(Fragmentation, EveryDatagramSizeReassembles) {
  std::vector<std::uint8_t> pattern(kMaxDatagram);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  std::vector<std::uint8_t> buf(70000), whole;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  {
    const int mtu = GetParam();
    auto s = Stack::New(asio::ip::make_address("10.66.0.2"), {}, mtu);
    ASSERT_TRUE(s) << s.error().message();
    auto conn = asio::co_spawn(io, (*s)->DialUDP({}, "10.66.0.1:9"), asio::use_future).get();
    ASSERT_TRUE(conn) << conn.error().message();
    int failures = 0;
    for (std::size_t size = 1; size <= kMaxDatagram && failures < 5; ++size) {
      const std::span<const std::uint8_t> payload(pattern.data(), size);
      auto w = asio::co_spawn(io, (*conn)->write(common::ByteView(payload.data(), payload.size())), asio::use_future)
                   .get();
      ASSERT_TRUE(w) << size << ": " << w.error().message();
      if (auto why = checkDatagram(**s, mtu, payload, buf, whole); !why.empty()) {
        ADD_FAILURE() << "a datagram of " << size << " bytes: " << why;
        ++failures;
        // What remains of a broken datagram would be read as the next one's.
        (void)(*s)->Close();
        break;
      }
    }
    (*conn)->close();
  }
  guard.reset();
  t.join();
}

INSTANTIATE_TEST_SUITE_P(SessionMTUs, Fragmentation, ::testing::Values(576, 1280, 1350, 1360, 1400, 1420),
                         [](const ::testing::TestParamInfo<int>& i) { return "MTU" + std::to_string(i.param); });

}  // namespace
