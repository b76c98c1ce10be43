// Stream carriers apart from a node: flow hashing and lane choice, and the stream frame
// reader's bounds over a real TCP connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "zr/stream_carrier.h"
#include "zr/upload_lanes.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Writes big-endian, as network headers need; the caller must make sure that at + 1 lies inside
// the buffer.
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = std::uint8_t(v >> 8);
  p[at + 1] = std::uint8_t(v);
}

// IPv4 from 10.8.0.2 to 93.184.216.34 with a 20-byte header and 8 bytes of transport.
Bytes v4(std::uint8_t proto, std::uint16_t sport, std::uint16_t dport, std::size_t size = 28) {
  Bytes p(size, 0);
  // Version 4 with a header of five 32-bit words, 20 bytes. The addresses fill bytes 12 to 19, so
  // size must be at least 20.
  p[0] = 0x45;
  p[9] = proto;
  const std::uint8_t addrs[] = {10, 8, 0, 2, 93, 184, 216, 34};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  // Both ports need bytes 20 to 23; a smaller packet is left without them on purpose.
  if (size >= 24) {
    put16(p, 20, sport);
    put16(p, 22, dport);
  }
  return p;
}

// IPv6 from fd00:8::2 to 2001:db8::1 whose headers after the fixed one are `chain`.
Bytes v6(std::uint8_t next, const Bytes& chain) {
  // The payload length field stays 0 although tests expect ports to be found, so the parser has to
  // go by the size of the buffer.
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  const Bytes src = {0xfd, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const Bytes dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), chain.begin(), chain.end());
  return p;
}

// A UDP header 5353 → 53.
const Bytes kUDP = {0x14, 0xe9, 0x00, 0x35, 0, 8, 0, 0};
// A fragment header: next header 6, identification 0xdeadbeef.
const Bytes kFragment = {6, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
// A hop-by-hop header of 8 bytes whose next header is `next`.
Bytes hopByHop(std::uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }

// Fixed values catch a change that would still be consistent with itself, such as another byte
// order or field order, which comparing two hashes would miss.
TEST(UploadFlowHash, KnownAnswers) {
  // Values from an FNV-1a written apart (Python) over the bytes the hash is defined on.
  EXPECT_EQ(zr::uploadFlowHash(v4(6, 40000, 443)), 0xdbed48f4u);
  EXPECT_EQ(zr::uploadFlowHash(v4(1, 0x0800, 0x1234)), 0x40713012u) << "ICMP counts as protocol 0";
  EXPECT_EQ(zr::uploadFlowHash(v6(17, kUDP)), 0xfbfd83aau);
  EXPECT_EQ(zr::uploadFlowHash(v6(44, kFragment)), 0x15115815u) << "fragment: inner protocol and id";
}

TEST(UploadFlowHash, FlowsAndNonFlows) {
  // The ports belong to the flow; a TCP packet cut before its ports hashes like protocol 0.
  EXPECT_NE(zr::uploadFlowHash(v4(6, 40000, 443)), zr::uploadFlowHash(v4(6, 40001, 443)));
  // Only the flow counts, not the packet's size, so large and small packets of one connection hash
  // alike and stay on one lane.
  EXPECT_EQ(zr::uploadFlowHash(v4(6, 40000, 443, 1400)), zr::uploadFlowHash(v4(6, 40000, 443, 60)));
  // At 23 bytes the second port is one byte short, so neither the ports nor the TCP protocol
  // number may enter the hash.
  EXPECT_EQ(zr::uploadFlowHash(v4(6, 40000, 443, 23)), zr::uploadFlowHash(v4(1, 0, 0)));
  Bytes options = v4(17, 5353, 53, 40);  // a 24-byte header: the ports move behind the options
  // 0x46 means six words, 6 × 4 = 24 bytes of header. The ports that v4 wrote at offset 20 now
  // count as options and must not affect the hash.
  options[0] = 0x46;
  put16(options, 24, 5353);
  put16(options, 26, 53);
  EXPECT_EQ(zr::uploadFlowHash(options), zr::uploadFlowHash(v4(17, 5353, 53)));
  EXPECT_EQ(zr::uploadFlowHash(Bytes(19, 0x45)), 0u) << "shorter than a header";
  EXPECT_EQ(zr::uploadFlowHash(Bytes(60, 0x55)), 0u) << "version 5";
  Bytes short6(39, 0x60);
  EXPECT_EQ(zr::uploadFlowHash(short6), 0u) << "IPv6 shorter than 40 bytes is no IPv4 either";
}

// The expected values are protocol, source port, destination port and fragment identification. A
// chain that cannot be followed gives an all-default result, while a known protocol without
// readable ports keeps its number with zero ports.
TEST(IPv6TransportInfo, ExtensionHeaders) {
  using Info = zr::IPv6TransportInfo;
  struct Case {
    const char* name;
    Bytes packet;
    Info want;
  };
  // Without the limit this chain would yield protocol 17 with zero ports, so the empty result
  // shows that the walk stopped early.
  Bytes nine;  // 9 hop-by-hop headers: one more than are examined
  for (int i = 0; i < 9; ++i) {
    const Bytes h = hopByHop(i < 8 ? 0 : 17);
    nine.insert(nine.end(), h.begin(), h.end());
  }
  // Seven hop-by-hop headers and the UDP header make eight, so the transport header itself counts
  // towards the limit.
  Bytes eight;
  for (int i = 0; i < 7; ++i) {
    const Bytes h = hopByHop(i < 6 ? 0 : 17);
    eight.insert(eight.end(), h.begin(), h.end());
  }
  eight.insert(eight.end(), kUDP.begin(), kUDP.end());
  // This header counts its length in 4-byte words less two, unlike the 8-byte units of other
  // extension headers. Read in those units it would be (1 + 1) × 8 = 16 bytes, and the ports would
  // be taken from the wrong place.
  Bytes ah = {17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // (1 + 2) × 4 = 12 bytes
  ah.insert(ah.end(), kUDP.begin(), kUDP.end());
  Bytes hopUDP = hopByHop(17);
  hopUDP.insert(hopUDP.end(), kUDP.begin(), kUDP.end());
  // In the row with the length past the end, a length byte of 9 announces (9 + 1) × 8 = 80 bytes
  // where only two exist. The cut fragment header has 7 of its 8 bytes.
  for (const auto& c : std::vector<Case>{
           {"udp", v6(17, kUDP), {17, 5353, 53, 0}},
           {"tcp without ports", v6(6, {0, 1}), {6, 0, 0, 0}},
           {"hop-by-hop then udp", v6(0, hopUDP), {17, 5353, 53, 0}},
           {"authentication header then udp", v6(51, ah), {17, 5353, 53, 0}},
           {"fragment", v6(44, kFragment), {6, 0, 0, 0xdeadbeef}},
           {"fragment cut short", v6(44, Bytes(kFragment.begin(), kFragment.begin() + 7)), {}},
           {"routing header cut short", v6(43, {17}), {}},
           {"header length past the end", v6(60, {17, 9}), {}},
           {"icmpv6", v6(58, {128, 0}), {58, 0, 0, 0}},
           {"8 headers examined", v6(0, eight), {17, 5353, 53, 0}},
           {"9 headers", v6(0, nine), {}},
       }) {
    EXPECT_EQ(zr::ipv6TransportInfo(c.packet), c.want) << c.name;
  }
}

// The first plaintext byte tells the kind: 0x02 and 0x04 are single IPv4 and IPv6 packets, 0x03
// and 0x05 their batches. The lane is the flow hash modulo the lane count. For the IPv6 UDP packet
// that is 0xfbfd83aa % 4 = 2. Anything without a readable packet goes to lane 0.
TEST(LaneChoice, PlaintextToLane) {
  const Bytes flow = v4(6, 40000, 443, 60);
  const std::size_t lane = zr::uploadFlowHash(flow) % 4;
  auto single = [](std::uint8_t type, const Bytes& p) {
    Bytes out{type};
    out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The count's high byte is fixed at 0, so this helper can describe at most 255 packets.
  auto batch = [](std::uint8_t type, const std::vector<Bytes>& ps) {
    Bytes out{type, 0, std::uint8_t(ps.size())};
    for (const auto& p : ps) {
      out.push_back(std::uint8_t(p.size() >> 8));
      out.push_back(std::uint8_t(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // The batch still announces 60 bytes for its packet but now holds 59.
  Bytes truncated = batch(0x03, {flow});
  truncated.pop_back();
  Bytes zeroFirst = batch(0x03, {flow});
  // Bytes 3 and 4 hold the first packet's length, after the type and the two-byte count.
  zeroFirst[3] = zeroFirst[4] = 0;
  struct Case {
    const char* name;
    Bytes plain;
    std::size_t lanes;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"single packet", single(0x02, flow), 4, lane},
           {"batch: its first packet", batch(0x03, {flow, v4(17, 1, 2)}), 4, lane},
           {"ipv6 single", single(0x04, v6(17, kUDP)), 4, zr::uploadFlowHash(v6(17, kUDP)) % 4},
           {"ipv6 batch", batch(0x05, {v6(17, kUDP)}), 4, zr::uploadFlowHash(v6(17, kUDP)) % 4},
           {"one lane", single(0x02, flow), 1, 0},
           {"ping", Bytes{0x01, 'l', 'i', 'v', 'e'}, 4, 0},
           {"warm-up", Bytes{0x01, 'w'}, 4, 0},
           {"batch shorter than its first packet", truncated, 4, 0},
           {"batch whose first length is 0", zeroFirst, 4, 0},
           {"batch of 4 bytes", Bytes{0x03, 0, 1, 0}, 4, 0},
           {"empty packet", Bytes{0x02}, 4, 0},
       }) {
    EXPECT_EQ(zr::laneIndexForUploadPlain(c.plain, c.lanes), c.want) << c.name;
  }
}

// The walk begins at the flow's own lane and steps forward modulo the lane count until it finds a
// live one. From a dead lane 3 of four it goes to (3 + 1) % 4 = 0, and with no live lane it
// returns -1.
TEST(LaneChoice, DeadLanesPassToTheNextLiveOne) {
  struct Case {
    std::size_t start;
    std::vector<bool> dead;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {2, {false, false, true, false}, 3},  // lane 2 dead: its flows use lane 3
           {3, {false, false, true, false}, 3},  // lane 3's own flows are unaffected
           {3, {false, false, false, true}, 0},  // the walk wraps round
           {1, {true, true, true, true}, -1},
       }) {
    EXPECT_EQ(zr::pickLiveLane(c.start, c.dead.size(), [&](std::size_t i) { return bool(c.dead[i]); }), c.want)
        << "start " << c.start;
  }
}

// ---- the frame reader over a TCP connection whose other end writes `wire` and closes ----

std::string readFrames(const Bytes& wire) {
  // Returns a transcript with the size and last byte of each frame, then the reason reading
  // stopped.
  return testsupport::run<std::string>([wire]() -> common::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, so runs do not collide.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    // The writer runs as its own coroutine because the largest wire exceeds 2 MiB and may not fit
    // the socket buffers; finishing the write before reading could wait for ever. Socket and data
    // are passed by value so that the coroutine owns them.
    asio::co_spawn(
        ex,
        [](tcp::socket s, Bytes data) -> common::Task<void> {
          co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
          // Ending only the sending side gives the reader its end of stream; the loop below then
          // holds the socket until the other end closes.
          s.shutdown(tcp::socket::shutdown_send);
          std::array<std::uint8_t, 16> sink{};
          boost::system::error_code ec;
          while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }(std::move(server), wire),
        asio::detached);
    auto conn = zr::tcpStreamConn(std::move(client));
    zr::StreamFrameReader reader;
    std::string out;
    for (;;) {
      auto f = co_await reader.read(*conn);
      if (!f) {
        out += common::Is(f.error(), common::ErrEOF) ? "EOF" : f.error().message();
        co_return out;
      }
      // back() needs a non-empty frame, which holds because the reader rejects length 0.
      out += fmt::format("{}[{:02x}] ", f->size(), f->back());
    }
  });
}

// The announced length goes into a four-byte big-endian prefix apart from the actual body size, so
// a test can make the two disagree. The body is filler with a chosen last byte, which shows that a
// frame was read to its very end.
Bytes frame(std::uint32_t announced, std::size_t actual, std::uint8_t last) {
  Bytes b = {std::uint8_t(announced >> 24), std::uint8_t(announced >> 16), std::uint8_t(announced >> 8),
             std::uint8_t(announced)};
  b.resize(4 + actual, 0x5a);
  // With an empty body the last byte belongs to the prefix and must not be overwritten.
  if (actual > 0) b.back() = last;
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An end of stream is clean only between frames; inside a prefix or body it is "unexpected EOF".
// The length 2097153 is refused with just 16 bytes sent, so the prefix is judged before the body
// is awaited. Frames ahead of a bad one are still delivered.
TEST(StreamFrameReader, BoundsAndEnds) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"frames back to back, the largest allowed among them",
            join({frame(1, 1, 1), frame(2097152, 2097152, 2), frame(300000, 300000, 3)}),
            "1[01] 2097152[02] 300000[03] EOF"},
           {"length 0", join({frame(5, 5, 1), frame(0, 0, 0)}), "5[01] invalid data frame size 0"},
           {"length above 2 MiB", frame(2097153, 16, 0), "invalid data frame size 2097153"},
           {"ends inside a frame", frame(100, 60, 0), "unexpected EOF"},
           {"ends inside a prefix", Bytes{0, 0}, "unexpected EOF"},
           {"nothing", Bytes{}, "EOF"},
       }) {
    EXPECT_EQ(readFrames(c.wire), c.want) << c.name;
  }
}

}  // namespace
