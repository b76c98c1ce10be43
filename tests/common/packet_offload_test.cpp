// Segmentation of super-packets and coalescing of TCP runs, against packets built and
// checked by the test's own byte-by-byte checksum code.
#include "common/packet_offload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/offload_packets.h"

namespace {

using common::VnetHeader;
using Packet = std::vector<std::uint8_t>;
using namespace testpackets;

// These 12 bytes bring the TCP header to 32 bytes, so an IPv4 packet without IP options has its
// payload at 52. The timestamp_differs case below alters byte 7 of its own copy.
const std::vector<std::uint8_t> kTimestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
// Four bytes, which make the IPv4 header 24 bytes long, so code that assumes a transport offset of
// 20 fails the cases using it.
const std::vector<std::uint8_t> kRouterAlert = {0x94, 0x04, 0, 0};
// Hop-by-hop options: next header (filled in), length 0, PadN of 4 bytes.
const std::vector<std::uint8_t> kHopByHop = {0, 0, 1, 4, 0, 0, 0, 0};

// Where the TCP or UDP header begins, past IPv4 options or IPv6 extension headers. The result is
// dereferenced unchecked, so the packet must be one in which transportOffset finds a transport
// header.
std::size_t transportStart(const Packet& p) {
  std::uint8_t proto = 0;
  return *transportOffset(p, proto);
}

// The header the kernel puts on a super-packet it built from this one.
VnetHeader superHeader(const Shape& s, const Packet& p, std::uint16_t gso) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  // TCP has one segmentation type per IP version, while UDP uses a single type for both.
  h.gsoType = s.udp ? VnetHeader::kGsoUdpL4 : s.v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
  h.csumStart = static_cast<std::uint16_t>(transportStart(p));
  // The checksum field lies 6 bytes into a UDP header and 16 bytes into a TCP header.
  h.csumOffset = s.udp ? 6 : 16;
  // All bytes before the payload, which each segment repeats: IPv4 with router alert and
  // timestamps gives 24 + 20 + 12 = 56, plain UDP over IPv4 gives 20 + 8 = 28.
  h.hdrLen = static_cast<std::uint16_t>(h.csumStart + (s.udp ? 8 : 20 + s.tcpOptions.size()));
  h.gsoSize = gso;
  return h;
}

// Takes every remaining packet out of a started segmenter. Each one gets its own buffer, larger
// than the 65535 bytes an IPv4 packet can have, and is then cut to the length next() reports, so
// comparisons of whole packets see no spare bytes.
std::vector<Packet> drain(common::Segmenter& seg) {
  std::vector<Packet> out;
  while (seg.more()) {
    Packet buf(70000);
    const std::size_t n = seg.next(buf);
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

// One super-packet and how it should be cut: `payload` bytes behind the headers, `gso` as the
// payload size asked for per segment, `mtu` as the limit for a whole packet with its headers, and
// `segments` as the number of packets expected.
struct SegmentCase {
  std::string name;
  Shape shape;
  std::size_t payload;
  std::uint16_t gso;
  std::size_t mtu;
  std::size_t segments;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class Segmentation : public ::testing::TestWithParam<SegmentCase> {};

// Cuts one super-packet and checks each piece three ways: its checksums and lengths through
// packetFaults, its headers against the super-packet's, and its payload by joining the pieces
// again.
TEST_P(Segmentation, CutsAsTheKernelWouldWithValidChecksums) {
  const auto& c = GetParam();
  const Packet payload = patternBytes(c.payload, 7);
  Packet super = buildPacket(c.shape, payload);
  const VnetHeader h = superHeader(c.shape, super, c.gso);
  const std::size_t hdrLen = h.hdrLen;
  // Copied before start() gets the mutable buffer, so the header comparisons below hold against
  // the input whatever the segmenter does to `super`.
  const Packet original = super;

  common::Segmenter seg;
  ASSERT_TRUE(seg.start(h, super, c.mtu));
  EXPECT_EQ(seg.remaining(), c.segments);
  const auto out = drain(seg);
  ASSERT_EQ(out.size(), c.segments);

  Packet joined;
  // Payload bytes in the segments already checked, which is also how far this segment's sequence
  // number must have advanced.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Packet& p = out[i];
    ASSERT_GT(p.size(), hdrLen);
    EXPECT_LE(p.size(), c.mtu);
    EXPECT_EQ(packetFaults(p), "");
    if (i + 1 < out.size()) {
      // Every segment but the last is full, at the smaller of the requested size and what the MTU
      // leaves. With 52 header bytes, MTU 1000 and a requested 1448, that is 948 bytes.
      EXPECT_EQ(p.size() - hdrLen, std::min<std::size_t>(c.gso, c.mtu - hdrLen));
    }
    // Headers beyond lengths, ids, sequence numbers, flags and checksums stay as they were.
    const std::size_t l4 = h.csumStart;
    // For IPv4 the id counts up by one per segment. The length at bytes 2-3 and the header
    // checksum at 10-11 legitimately change, so the comparison picks out the TOS, the TTL, and the
    // addresses with any options from byte 12 on.
    if (!c.shape.v6) {
      EXPECT_EQ(get16(&p[4]), std::uint16_t(c.shape.id + i));
      EXPECT_TRUE(std::equal(p.begin() + 12, p.begin() + long(l4), original.begin() + 12));
      EXPECT_EQ(p[8], original[8]);
      EXPECT_EQ(p[1], original[1]);
    } else {
      // In IPv6 only the payload length at bytes 4-5 may differ, so the bytes on both sides of it,
      // extension headers included, must match.
      EXPECT_TRUE(std::equal(p.begin(), p.begin() + 4, original.begin()));
      EXPECT_TRUE(std::equal(p.begin() + 6, p.begin() + long(l4), original.begin() + 6));
    }
    if (!c.shape.udp) {
      EXPECT_EQ(get32(&p[l4 + 4]), c.shape.seq + offset);
      // The word at offset 12 holds the header length in its upper byte and the flags in its lower
      // one, hence the mask.
      const std::uint16_t flags = get16(&p[l4 + 12]) & 0xff;
      std::uint16_t want = c.shape.flags;
      // FIN and PSH belong to the end of the data and stay on the last segment only, CWR on the
      // first only. The ecn_cwr_psh_fin case thus expects ACK|ECE|CWR, then ACK|ECE, then
      // ACK|ECE|PSH|FIN.
      if (i + 1 < out.size()) want &= std::uint16_t(~(kFin | kPsh));
      if (i > 0) want &= std::uint16_t(~kCwr);
      EXPECT_EQ(flags, want);
      // TCP options start 20 bytes into the header and are repeated unchanged in every segment.
      EXPECT_TRUE(std::equal(p.begin() + long(l4) + 20, p.begin() + long(hdrLen), original.begin() + long(l4) + 20));
    } else {
      EXPECT_EQ(get16(&p[l4]), c.shape.sport);
    }
    joined.insert(joined.end(), p.begin() + long(hdrLen), p.end());
    offset += p.size() - hdrLen;
  }
  // Equality here rules out lost, repeated and reordered payload, which the checks on single
  // segments could miss.
  EXPECT_EQ(joined, payload);
}

// Replaces the flags instead of adding to them, so callers must name kAck themselves when they
// want it.
Shape withFlags(Shape s, std::uint16_t flags) {
  s.flags = flags;
  return s;
}

// Segment counts are the payload divided by the effective segment size, rounded up. In ipv4, 4000
// bytes become 1360 + 1360 + 1280, and 1360 + 40 header bytes exactly fill the MTU of 1400. In
// mtu_below_segment_size, four segments of 948 leave 208 for a fifth. In odd_segment_size, three
// of 999 leave 4 bytes. The names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Offload, Segmentation,
    ::testing::Values(
        SegmentCase{"ipv4", Shape{}, 4000, 1360, 1400, 3},
        SegmentCase{"ipv4_options", Shape{.ipOptions = kRouterAlert, .tcpOptions = kTimestamps}, 5000, 1000, 1500, 5},
        SegmentCase{"ipv6", Shape{.v6 = true}, 3000, 1200, 1500, 3},
        SegmentCase{"ipv6_hop_by_hop", Shape{.v6 = true, .ipOptions = kHopByHop, .tcpOptions = kTimestamps}, 3000,
                    1200, 1500, 3},
        SegmentCase{"ecn_cwr_psh_fin", withFlags(Shape{}, kAck | kCwr | kEce | kPsh | kFin), 2500, 1000, 1500, 3},
        SegmentCase{"mtu_below_segment_size", Shape{.tcpOptions = kTimestamps}, 4000, 1448, 1000, 5},
        SegmentCase{"odd_segment_size", Shape{}, 3001, 999, 1500, 4},
        SegmentCase{"one_segment", Shape{}, 800, 1000, 1500, 1},
        SegmentCase{"udp_ipv4", Shape{.udp = true}, 3000, 1000, 1500, 3},
        SegmentCase{"udp_ipv6", Shape{.v6 = true, .udp = true}, 2500, 1200, 1500, 3},
        SegmentCase{"udp_ipv6_hop_by_hop", Shape{.v6 = true, .udp = true, .ipOptions = kHopByHop}, 2500, 1200, 1500,
                    3}),
    [](const auto& tp) { return tp.param.name; });

// A UDP datagram whose completed checksum comes out as 0 (the test puts the word that
// makes it so at the start of the payload).
Packet udpSummingToZero(bool v6) {
  Shape s{.v6 = v6, .udp = true};
  Packet payload = patternBytes(300, 3);
  // The first payload word is cleared so that it adds nothing to the sum and can then take the
  // balancing value. It starts at an even offset in the datagram, so it counts as one whole 16-bit
  // word.
  payload[0] = payload[1] = 0;
  Packet p = buildPacket(s, payload);
  const std::size_t l4 = transportStart(p);
  // The checksum field must be zero while the residue is taken, or the old checksum would be
  // counted in.
  put16(&p[l4 + 6], 0);
  const std::uint16_t c = transportResidue(p);
  put16(&p[l4 + 8], c);  // now the sum over everything is 0xffff: the checksum would be 0
  put16(&p[l4 + 6], 0);
  return p;
}

// A packet as the kernel hands it over with checksum offload: the field holds the
// pseudo-header sum, not inverted.
void makePartial(Packet& p, std::size_t field) {
  // `field` is counted from the start of the packet, unlike Case::field below, which is counted
  // from the transport header.
  const std::size_t l4 = transportStart(p);
  const std::size_t len = p.size() - l4;
  std::uint8_t proto = 0;
  (void)transportOffset(p, proto);
  // The protocol comes from transportOffset and not from the fixed IPv6 header, whose next-header
  // byte names the extension header when there is one. A UDP datagram with 500 bytes of payload
  // starts the sum at 17 + 508 = 525.
  std::uint32_t sum = proto + std::uint32_t(len);
  const bool v6 = (p[0] >> 4) == 6;
  // Adds both addresses as 16-bit words: bytes 8 to 39 in IPv6, 12 to 19 in IPv4.
  for (std::size_t i = v6 ? 8 : 12; i < (v6 ? 40u : 20u); i += 2) sum += get16(&p[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(&p[field], std::uint16_t(sum));
}

// Packets that need no cutting still pass through the segmenter, which must finish a partial
// checksum and leave a packet without that request exactly as it was.
TEST(ChecksumOffload, CompletesPartialChecksumsAndKeepsUdpWithoutOne) {
  struct Case {
    std::string name;
    Packet packet;
    bool partial;
    std::size_t field;  // from the transport header
    std::uint16_t want; // 0: any value the checker accepts
  };
  // Odd payload lengths leave a last byte without a partner, which the checksum has to pad.
  Packet tcp4 = buildPacket(Shape{.ipOptions = kRouterAlert, .tcpOptions = kTimestamps}, patternBytes(999, 1));
  Packet tcp6 = buildPacket(Shape{.v6 = true, .ipOptions = kHopByHop}, patternBytes(1001, 2));
  Packet udp4 = buildPacket(Shape{.udp = true}, patternBytes(500, 4));
  // In UDP over IPv4 a checksum field of 0 means that the sender computed none, so filling it in
  // would change the packet.
  Packet noSum = buildPacket(Shape{.udp = true, .udpZeroChecksum = true}, patternBytes(500, 5));
  const std::vector<Case> cases = {
      {"tcp4_options", tcp4, true, 16, 0},
      {"tcp6_extension_header", tcp6, true, 16, 0},
      {"udp4", udp4, true, 6, 0},
      {"udp4_sum_zero_becomes_ffff", udpSummingToZero(false), true, 6, 0xffff},
      {"udp6_sum_zero_becomes_ffff", udpSummingToZero(true), true, 6, 0xffff},
      {"udp4_without_checksum_untouched", noSum, false, 6, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = c.packet;
    const std::size_t l4 = transportStart(p);
    // Stays at its defaults for the case that asks for no checksum work.
    VnetHeader h;
    if (c.partial) {
      makePartial(p, l4 + c.field);
      h.flags = VnetHeader::kNeedsCsum;
      h.csumStart = std::uint16_t(l4);
      h.csumOffset = std::uint16_t(c.field);
    }
    common::Segmenter seg;
    ASSERT_TRUE(seg.start(h, p, 1500));
    const auto out = drain(seg);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(packetFaults(out[0]), "");
    // A `want` of 0 skips the comparison for partial checksums, but is the real expected value for
    // the datagram sent without one.
    if (c.want || !c.partial) {
      EXPECT_EQ(get16(&out[0][l4 + c.field]), c.want);
    }
    if (!c.partial) {
      EXPECT_EQ(out[0], c.packet);
    }
  }
}

// Each case breaks one match between header and packet, and start() must refuse it. A plain TEST
// can share the name Segmentation because the parameterised tests are registered as
// Offload/Segmentation.
TEST(Segmentation, RefusesHeadersThatDoNotMatchThePacket) {
  const Packet v4 = buildPacket(Shape{}, patternBytes(3000, 1));
  const Packet v6 = buildPacket(Shape{.v6 = true}, patternBytes(3000, 1));
  VnetHeader good = superHeader(Shape{}, v4, 1000);
  struct Case {
    std::string name;
    Packet packet;
    std::function<void(VnetHeader&)> change;
  };
  // The first case keeps the header and swaps the packet instead; the others alter one or two
  // fields of a header that fits v4.
  const std::vector<Case> cases = {
      {"tcp4_type_on_ipv6", v6, [](VnetHeader&) {}},
      {"transport_offset_not_the_ipv4_header_length", v4, [](VnetHeader& h) { h.csumStart = 24; }},
      {"segment_size_zero", v4, [](VnetHeader& h) { h.gsoSize = 0; }},
      {"ip_fragmentation_type", v4, [](VnetHeader& h) { h.gsoType = VnetHeader::kGsoUdp; }},
      {"udp_type_on_tcp", v4, [](VnetHeader& h) { h.gsoType = VnetHeader::kGsoUdpL4; }},
      {"checksum_field_outside", v4,
       [](VnetHeader& h) {
         // Without a segmentation type, the checksum position is what remains to be refused. The
         // packet has 40 + 3000 = 3040 bytes, and the field would lie at 3035 + 16 = 3051.
         h.gsoType = VnetHeader::kGsoNone;
         h.csumStart = 3035;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VnetHeader h = good;
    c.change(h);
    Packet p = c.packet;
    common::Segmenter seg;
    EXPECT_FALSE(seg.start(h, p, 1500));
  }
  // The unchanged header is accepted for the same packet, so the refusals above come from what
  // each case changed.
  Packet p = v4;
  common::Segmenter seg;
  EXPECT_TRUE(seg.start(good, p, 1500));
}

// A flow of TCP segments, each built from the shape with the sequence number and IPv4 id
// counted on; `change` alters packet k's shape or payload length before it is built and
// `after` its bytes after.
struct RunCase {
  std::string name;
  Shape shape;
  std::size_t count;
  // The run length coalescableRun must report, counted from the first packet. A value of 1 means
  // that nothing can be joined to it.
  std::size_t expected;
  std::function<void(std::size_t, Shape&, std::size_t&)> change = nullptr;
  std::function<void(std::size_t, Packet&)> after = nullptr;
  bool identity = true;  // cutting the super-packet again gives the packets back
  std::size_t payload = 1000;
};

std::vector<Packet> flow(const RunCase& c) {
  std::vector<Packet> out;
  std::uint32_t seq = c.shape.seq;
  for (std::size_t k = 0; k < c.count; ++k) {
    Shape s = c.shape;
    // Sequence number and id are set before `change` runs, so a case can shift them relative to
    // the regular flow.
    s.seq = seq;
    s.id = std::uint16_t(c.shape.id + k);
    std::size_t len = c.payload;
    if (c.change) c.change(k, s, len);
    Packet p = buildPacket(s, patternBytes(len, unsigned(k)));
    // Runs once the checksums are in place, so flipping a bit here makes a packet with a bad
    // checksum.
    if (c.after) c.after(k, p);
    // Follows the altered shape and length, so a gap put in at packet 3 is the only one: packet 4
    // continues from the shifted number. The id is derived from k instead, so a changed id affects
    // that packet alone.
    seq = s.seq + std::uint32_t(len);
    out.push_back(std::move(p));
  }
  return out;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Coalescing : public ::testing::TestWithParam<RunCase> {};

// Joins the leading run into a super-packet, checks its header and checksum, then cuts it with the
// segmenter and compares the result with the packets that went in.
TEST_P(Coalescing, JoinsOnlyWhatTheKernelCanCutBackTheSameWay) {
  const auto& c = GetParam();
  const auto packets = flow(c);
  // The views point into `packets`, which must stay alive and unchanged while they are used.
  std::vector<common::ByteView> views(packets.begin(), packets.end());
  const std::size_t run = common::coalescableRun(views);
  ASSERT_EQ(run, c.expected);
  // A single packet is not made into a super-packet, so there is nothing further to check.
  if (run < 2) return;

  std::uint8_t head[common::kMaxSuperHead];
  std::size_t from = 0;
  // Fills `head` with the VnetHeader followed by the joined packet's headers and sets `from` to
  // where the payload begins in each packet. One offset serves the whole run because its packets
  // have headers of equal length.
  const std::size_t headLen = common::superPacketHead(std::span(views).first(run), head, from);
  const VnetHeader h = VnetHeader::load(head);
  Packet super(head + VnetHeader::kSize, head + headLen);
  for (std::size_t k = 0; k < run; ++k) super.insert(super.end(), packets[k].begin() + long(from), packets[k].end());

  const std::size_t l4 = transportStart(packets[0]);
  EXPECT_EQ(h.flags, VnetHeader::kNeedsCsum);
  EXPECT_EQ(h.gsoType, c.shape.v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4);
  EXPECT_EQ(h.csumStart, l4);
  EXPECT_EQ(h.csumOffset, 16);
  EXPECT_EQ(h.hdrLen, from);
  EXPECT_EQ(h.gsoSize, packets[0].size() - from);
  // Completed the way the kernel does it for a partial checksum, the super-packet is one
  // valid TCP packet.
  Packet completed = super;
  // The field already holds the pseudo-header sum, so summing from the transport header to the end
  // yields the final checksum.
  put16(&completed[l4 + 16], checksum(&completed[l4], completed.size() - l4));
  EXPECT_EQ(packetFaults(completed), "");
  // PSH or FIN can only come from the packet that ends the run, and must survive in the joined
  // header.
  EXPECT_EQ(get16(&completed[l4 + 12]) & (kPsh | kFin), get16(&packets[run - 1][l4 + 12]) & (kPsh | kFin));

  common::Segmenter seg;
  // With the largest MTU, gsoSize alone decides where the cuts fall.
  ASSERT_TRUE(seg.start(h, super, 65535));
  const auto back = drain(seg);
  ASSERT_EQ(back.size(), run);
  for (std::size_t k = 0; k < run; ++k) {
    EXPECT_EQ(packetFaults(back[k]), "");
    // Packets that all carried the same id come back with ids counted up, so they are valid but
    // not byte for byte equal.
    if (c.identity) {
      EXPECT_EQ(back[k], packets[k]) << "packet " << k;
    }
  }
}

Shape v6Shape() { return Shape{.v6 = true, .tcpOptions = kTimestamps}; }
Shape tsShape() { return Shape{.tcpOptions = kTimestamps}; }

// A packet that is shorter or carries PSH still joins and ends the run: shortened packet 2 gives a
// run of 3. A packet that differs in flow, sequence or most header fields stays out: a changed
// port on packet 2 gives 2. In stops_at_64_kib, 46 payloads of 1400 plus 52 header bytes make
// 64452, while a 47th would give 65852, over the 65535 limit. The bad-checksum cases flip a bit of
// byte 60, which is payload because the headers end at 52.
INSTANTIATE_TEST_SUITE_P(
    Offload, Coalescing,
    ::testing::Values(
        RunCase{"in_order", tsShape(), 5, 5},
        RunCase{"ipv4_options", Shape{.ipOptions = kRouterAlert, .tcpOptions = kTimestamps}, 4, 4},
        RunCase{"ipv6", v6Shape(), 5, 5},
        RunCase{"shorter_last", tsShape(), 5, 5, [](std::size_t k, Shape&, std::size_t& n) { n = k == 4 ? 300 : n; }},
        RunCase{"shorter_middle_ends_the_run", tsShape(), 5, 3,
                [](std::size_t k, Shape&, std::size_t& n) { n = k == 2 ? 300 : n; }},
        RunCase{"longer_than_the_first", tsShape(), 5, 1,
                [](std::size_t k, Shape&, std::size_t& n) { n = k == 1 ? 1200 : n; }},
        RunCase{"other_flow", tsShape(), 5, 2, [](std::size_t k, Shape& s, std::size_t&) { s.sport += k == 2; }},
        RunCase{"gap_in_sequence", tsShape(), 5, 3, [](std::size_t k, Shape& s, std::size_t&) { s.seq += k == 3; }},
        RunCase{"psh_in_the_middle_ends_the_run", tsShape(), 5, 2,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 1 ? kPsh : 0; }},
        RunCase{"psh_and_fin_on_the_last", tsShape(), 4, 4,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 3 ? kPsh | kFin : 0; }},
        RunCase{"psh_on_the_first", tsShape(), 5, 1,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 0 ? kPsh : 0; }},
        RunCase{"syn", tsShape(), 3, 1, [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 0 ? kSyn : 0; }},
        RunCase{"rst_in_the_middle", tsShape(), 5, 2,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 2 ? kRst : 0; }},
        RunCase{"urg_in_the_middle", tsShape(), 5, 3,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 3 ? kUrg : 0; }},
        RunCase{"cwr_first", tsShape(), 4, 1, [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 0 ? kCwr : 0; }},
        RunCase{"cwr_in_the_middle", tsShape(), 4, 2,
                [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 2 ? kCwr : 0; }},
        RunCase{"ece_on_all", withFlags(tsShape(), kAck | kEce), 4, 4},
        RunCase{"ece_changes", tsShape(), 4, 2, [](std::size_t k, Shape& s, std::size_t&) { s.flags |= k == 2 ? kEce : 0; }},
        RunCase{"ttl_differs", tsShape(), 5, 3, [](std::size_t k, Shape& s, std::size_t&) { s.ttl -= k == 3; }},
        RunCase{"tos_differs", tsShape(), 5, 1, [](std::size_t k, Shape& s, std::size_t&) { s.tos = k == 1 ? 2 : 0; }},
        RunCase{"ipv6_traffic_class_differs", v6Shape(), 5, 2,
                [](std::size_t k, Shape& s, std::size_t&) { s.tos = k == 2 ? 4 : 0; }},
        RunCase{"ipv6_flow_label_differs", v6Shape(), 5, 1,
                [](std::size_t k, Shape& s, std::size_t&) { s.flow = k == 1 ? 9 : 0; }},
        RunCase{"ipv6_hop_limit_differs", v6Shape(), 5, 4, [](std::size_t k, Shape& s, std::size_t&) { s.ttl -= k == 4; }},
        RunCase{"ipv6_extension_header", Shape{.v6 = true, .ipOptions = kHopByHop}, 4, 1},
        RunCase{"timestamp_differs", tsShape(), 5, 2,
                [](std::size_t k, Shape& s, std::size_t&) { s.tcpOptions[7] += k >= 2; }},
        RunCase{"ipv4_options_differ", Shape{.ipOptions = kRouterAlert}, 4, 3,
                [](std::size_t k, Shape& s, std::size_t&) { s.ipOptions[3] = k == 3; }},
        RunCase{"ack_differs", tsShape(), 5, 2, [](std::size_t k, Shape& s, std::size_t&) { s.ack += k >= 2; }},
        RunCase{"window_differs", tsShape(), 5, 4, [](std::size_t k, Shape& s, std::size_t&) { s.window += k == 4; }},
        RunCase{"ipv4_id_jumps", tsShape(), 5, 2, [](std::size_t k, Shape& s, std::size_t&) { s.id += k == 2 ? 5 : 0; }},
        RunCase{"same_id_with_df", tsShape(), 5, 5, [](std::size_t, Shape& s, std::size_t&) { s.id = 0x1234; },
                nullptr, false},
        RunCase{"same_id_without_df", Shape{.df = false}, 5, 1, [](std::size_t, Shape& s, std::size_t&) { s.id = 7; }},
        RunCase{"bad_checksum_in_the_middle", tsShape(), 5, 2, nullptr, [](std::size_t k, Packet& p) { p[60] ^= k == 2; }},
        RunCase{"bad_checksum_first", tsShape(), 5, 1, nullptr, [](std::size_t k, Packet& p) { p[60] ^= k == 0; }},
        RunCase{"pure_ack_first", tsShape(), 3, 1, [](std::size_t k, Shape&, std::size_t& n) { n = k == 0 ? 0 : n; }},
        RunCase{"stops_at_64_kib", tsShape(), 60, 46, nullptr, nullptr, true, 1400},
        RunCase{"stops_at_64_packets", tsShape(), 70, 64, nullptr, nullptr, true, 100}),
    [](const auto& tp) { return tp.param.name; });

TEST(Checksum, MatchesTheByteByByteSumAtEveryLengthAndAlignment) {
  const Packet data = patternBytes(200, 11);
  // Nine successive starts cover every alignment modulo 8, and steps of 7 alternate even and odd
  // lengths, beginning with an empty range.
  for (std::size_t from = 0; from < 9; ++from) {
    for (std::size_t len = 0; len + from <= data.size(); len += 7) {
      // checksum() returns the inverted sum and onesSum the plain one, so the inversion is undone.
      // The mask is needed because ~ works on a promoted int. The nonzero start value checks that
      // an earlier sum is carried in.
      const std::uint16_t want = std::uint16_t(~checksum(data.data() + from, len, 0x1f00) & 0xffff);
      ASSERT_EQ(common::onesSum(common::ByteView(data).subspan(from, len), 0x1f00), want) << from << "+" << len;
    }
  }
}

}  // namespace
