// MSS clamping of SYN segments, checked against a checksum computed from scratch.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/mss_clamp.h"
#include "support/packets.h"

namespace {

using Packet = std::vector<std::uint8_t>;

// The TCP checksum of the packet as a receiver computes it (pseudo-header included),
// with the checksum field taken as zero.
std::uint16_t tcpChecksum(Packet p) {
  // The low half of the first byte counts 4-byte words: 0x45 gives 20.
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  // The packet was passed by value, so clearing the field leaves the caller's bytes alone.
  p[ihl + 16] = p[ihl + 17] = 0;
  // Inverting the checksum of the eight address bytes gives back their plain sum, to which the
  // protocol 6 and the TCP length are added. The cast drops the high bits that ~ sets after
  // promotion to int. A segment with one MSS option is 49 bytes long, so its TCP length is 29.
  const std::uint32_t pseudo = std::uint16_t(~testpackets::checksum(&p[12], 8)) + 6 + std::uint32_t(p.size() - ihl);
  return testpackets::checksum(&p[ihl], p.size() - ihl, pseudo);
}
std::uint16_t storedChecksum(const Packet& p) {
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  return std::uint16_t(p[ihl + 16] << 8 | p[ihl + 17]);
}

// An IPv4 TCP segment with the given options (padded to whole words) and flags, checksums
// filled in.
Packet segment(const std::vector<std::uint8_t>& options, std::uint8_t flags = 0x02, std::size_t payload = 5) {
  // The data offset counts whole words, so the options are filled up with zeros, which mean end of
  // list. One NOP and an MSS option make 5 bytes, padded to 8.
  std::vector<std::uint8_t> opts = options;
  while (opts.size() % 4) opts.push_back(0);
  const std::size_t thl = 20 + opts.size();
  Packet p(20 + thl + payload, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 6;
  p[10] = p[11] = 0;
  const std::uint8_t addrs[8] = {10, 8, 0, 2, 93, 184, 216, 34};
  std::copy(addrs, addrs + 8, &p[12]);
  const std::uint16_t ipsum = testpackets::checksum(p.data(), 20);
  p[10] = std::uint8_t(ipsum >> 8);
  p[11] = std::uint8_t(ipsum);
  std::uint8_t* t = &p[20];
  t[0] = 0xc3, t[1] = 0x50, t[2] = 0x01, t[3] = 0xbb;
  t[4] = 0x11, t[5] = 0x22, t[6] = 0x33, t[7] = 0x44;
  t[8] = t[9] = t[10] = t[11] = 0;
  // The header length in words sits in the upper half of the byte: 24 bytes are 6 words, stored as
  // 0x60.
  t[12] = std::uint8_t((thl / 4) << 4);
  t[13] = flags;
  t[14] = 0xfa, t[15] = 0xf0;
  t[16] = t[17] = 0;
  t[18] = t[19] = 0;
  std::copy(opts.begin(), opts.end(), t + 20);
  // Computed last, since it covers the header, the options and the payload; a byte changed after
  // this would make the checksum wrong.
  const std::uint16_t c = tcpChecksum(p);
  t[16] = std::uint8_t(c >> 8);
  t[17] = std::uint8_t(c);
  return p;
}

// Kind 2, length 4, then the value with its high byte first: 1460 becomes 2, 4, 0x05, 0xb4.
std::vector<std::uint8_t> mss(std::uint16_t v) { return {2, 4, std::uint8_t(v >> 8), std::uint8_t(v)}; }
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClampTCPMSS, LowersTheMSSOfSYNsAndKeepsTheChecksumValid) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> options;
    std::uint8_t flags;
    int limit;
    int wantMSS;  // -1: the packet must be unchanged
  };
  // A NOP shifts what follows by one byte. The checksum adds 16-bit words, so an MSS value at an
  // odd offset is split over two of them, and a correction that treated it as one word would come
  // out wrong.
  const std::vector<std::uint8_t> nop{1};
  const std::vector<std::uint8_t> sackOK{4, 2};
  const std::vector<std::uint8_t> wscale{3, 3, 7};
  const std::vector<std::uint8_t> timestamps{8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
  // In the rows with -1 the walk must not reach or accept an MSS value. For example, the option
  // {8, 12, ...} claims 12 bytes where only 8 remain, so the valid-looking MSS bytes inside it are
  // not touched.
  for (const auto& c : std::vector<Case>{
           {"SYN, MSS first (even offset)", mss(1460), 0x02, 1360, 1360},
           {"SYN-ACK is clamped too", mss(1460), 0x12, 1360, 1360},
           {"after one NOP the value starts at an odd offset", cat(nop, mss(1460)), 0x02, 1360, 1360},
           {"odd offset, value whose bytes differ in both halves", cat(nop, mss(0x05b4)), 0x02, 0x0123, 0x0123},
           {"after three NOPs (odd offset again)", cat(cat(cat(nop, nop), nop), mss(8960)), 0x02, 1360, 1360},
           {"after SACK-permitted and window scale", cat(cat(sackOK, wscale), mss(1460)), 0x02, 1320, 1320},
           {"behind timestamps", cat(timestamps, mss(65535)), 0x02, 1360, 1360},
           {"MSS already below the limit", mss(1200), 0x02, 1360, -1},
           {"MSS equal to the limit", mss(1360), 0x02, 1360, -1},
           {"only NOPs", {1, 1, 1, 1}, 0x02, 1360, -1},
           {"end of list before the MSS option", cat({0, 1, 1, 1}, mss(1460)), 0x02, 1360, -1},
           {"not a SYN", mss(1460), 0x10, 1360, -1},
           {"an option length below 2 stops the walk", cat({5, 1, 1, 1}, mss(1460)), 0x02, 1360, -1},
           {"an option running past the header stops the walk", {8, 12, 0, 0, 2, 4, 5, 0xb4}, 0x02, 1360, -1},
           {"MSS option with a length other than 4 is not it", {2, 5, 5, 0xb4, 0, 1, 1, 1}, 0x02, 1360, -1},
           {"limit 0 does nothing", mss(1460), 0x02, 0, -1},
       }) {
    Packet p = segment(c.options, c.flags);
    const Packet before = p;
    // Checked before the clamp, so that a mistake in the packet builder is not taken for one in
    // the clamp.
    ASSERT_EQ(tcpChecksum(p), storedChecksum(p)) << c.name << ": fixture";
    client::clampTCPMSS(p, c.limit);
    if (c.wantMSS < 0) {
      EXPECT_EQ(p, before) << c.name;
      continue;
    }
    // Find the MSS option the way a receiver would.
    std::size_t i = 40;
    while (p[i] == 1) ++i;
    while (p[i] != 2) i += p[i + 1];
    // The search starts at byte 40, after two 20-byte headers, and ends on the kind byte, so the
    // value lies two and three bytes further.
    EXPECT_EQ(int(p[i + 2] << 8 | p[i + 3]), c.wantMSS) << c.name;
    EXPECT_EQ(storedChecksum(p), tcpChecksum(p)) << c.name << ": checksum no longer verifies";
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 20, before.begin())) << c.name << ": IP header changed";
  }
}

TEST(ClampTCPMSS, LeavesOtherPacketsAlone) {
  Packet syn = segment(mss(1460));
  struct Case {
    const char* name;
    Packet packet;
  };
  Packet udp = syn;
  // Only the protocol changes. The bytes still look like a SYN with MSS 1460, above the limit of
  // 1000, so the protocol check alone protects them.
  udp[9] = 17;
  Packet v6 = syn;
  v6[0] = 0x65;
  Packet shortHeader = syn;
  // A header length of 4 words is 16 bytes, less than the minimum of 20.
  shortHeader[0] = 0x44;
  // Leaves 22 bytes after the IP header, while the data offset claims 24.
  Packet truncated(syn.begin(), syn.begin() + 42);
  Packet smallOffset = syn;
  smallOffset[33] = 0x40;
  // Each case is copied because the clamp writes into the packet it is given.
  for (auto c : std::vector<Case>{{"UDP", udp}, {"version 6", v6}, {"IHL below 20", shortHeader},
                                  {"segment shorter than its header", truncated},
                                  {"data offset below 5", smallOffset}, {"too short for IPv4", Packet(19, 0x45)}}) {
    const Packet before = c.packet;
    client::clampTCPMSS(c.packet, 1000);
    EXPECT_EQ(c.packet, before) << c.name;
  }
}

TEST(ClampTCPMSS, LimitFollowsTheNegotiatedMTU) {
  // The limit is the MTU less 40 bytes for the IPv4 and TCP headers. An MTU of 0 stands for the
  // default 1360, hence 1320.
  EXPECT_EQ(client::mssLimit(0), 1320);
  EXPECT_EQ(client::mssLimit(1400), 1360);
  EXPECT_EQ(client::mssLimit(1500), 1460);
}

}  // namespace
