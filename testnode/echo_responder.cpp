// testnode/echo_responder.cpp
#include "testnode/echo_responder.h"

#include <algorithm>
#include <cstring>

namespace testnode {
namespace {

constexpr std::uint8_t kICMP = 1;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kICMPv6 = 58;
constexpr std::uint8_t kReplyTTL = 64;

// Reads network byte order one byte at a time, so the pointer needs no alignment.
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// Sum of an IPv4 pseudo-header for a transport segment of len bytes.
std::uint32_t pseudo4(const std::uint8_t* ip, std::uint8_t proto, std::size_t len) {
  // Covers the source and destination addresses. The sum may exceed 16 bits; finishChecksum folds
  // it later.
  std::uint32_t s = onesSum(ByteView(ip + 12, 8));
  return s + proto + std::uint32_t(len);
}

std::uint32_t pseudo6(const std::uint8_t* ip, std::uint8_t next, std::size_t len) {
  std::uint32_t s = onesSum(ByteView(ip + 8, 32));
  // The IPv6 pseudo-header holds a 32-bit length, which is added as two 16-bit words.
  return s + next + std::uint32_t(len >> 16) + std::uint32_t(len & 0xFFFF);
}

// A transport checksum that verifies: the sum including the stored checksum is all ones.
bool verifies(std::uint32_t pseudo, ByteView segment) {
  return finishChecksum(onesSum(segment, pseudo)) == 0;
}

void swapBytes(std::uint8_t* a, std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

}  // namespace

// The 32-bit sum has room for a whole packet: 64 KiB is 32768 words of at most 65535, about 2^31.
std::uint32_t onesSum(ByteView d, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += get16(d.data() + i);
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402.
  if (i < d.size()) sum += std::uint32_t(d[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result is
// 0xFFFE. Over data that includes its correct checksum the result is 0, which is what the callers
// test for.
std::uint16_t finishChecksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum & 0xFFFF);
}

std::optional<Bytes> answerIPv4(ByteView p, const std::array<std::uint8_t, 4>& client) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 4-byte words: 0x45 means a 20-byte header, and larger values include
  // options.
  const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > p.size() || get16(p.data() + 2) != p.size()) return std::nullopt;
  if (finishChecksum(onesSum(p.first(ihl))) != 0) return std::nullopt;
  // The mask keeps the more-fragments bit and the offset but not Don't Fragment (0x4000), so
  // packets with that flag are still answered.
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
  if (!std::equal(client.begin(), client.end(), p.begin() + 12)) return std::nullopt;
  const std::uint8_t proto = p[9];
  const std::size_t len = p.size() - ihl;

  // The reply starts as a copy, so the payload and the ICMP identifier and sequence number go back
  // unchanged for the client to match.
  Bytes r(p.begin(), p.end());
  std::uint8_t* ip = r.data();
  std::uint8_t* seg = r.data() + ihl;
  if (proto == kICMP) {
    if (len < 8 || seg[0] != 8 || seg[1] != 0) return std::nullopt;
    if (finishChecksum(onesSum(p.subspan(ihl))) != 0) return std::nullopt;
    seg[0] = 0;
    // The checksum field has to be zero while the new sum is taken, or the old value would be
    // counted in.
    put16(seg + 2, 0);
    put16(seg + 2, finishChecksum(onesSum(ByteView(seg, len))));
  } else if (proto == kUDP) {
    if (len < 8 || get16(seg + 4) != len) return std::nullopt;
    // A stored 0 means the sender computed no UDP checksum, which IPv4 permits; the reply carries
    // a computed one regardless.
    if (get16(seg + 6) != 0 && !verifies(pseudo4(p.data(), proto, len), p.subspan(ihl))) {
      return std::nullopt;
    }
    swapBytes(seg, seg + 2, 2);
  } else {
    return std::nullopt;
  }
  swapBytes(ip + 12, ip + 16, 4);
  ip[8] = kReplyTTL;
  if (proto == kUDP) {
    put16(seg + 6, 0);
    std::uint16_t c = finishChecksum(onesSum(ByteView(seg, len), pseudo4(ip, proto, len)));
    // A computed 0 goes out as 0xFFFF, its ones' complement equal, since 0 would read as no
    // checksum.
    put16(seg + 6, c == 0 ? 0xFFFF : c);
  }
  put16(ip + 10, 0);
  put16(ip + 10, finishChecksum(onesSum(ByteView(ip, ihl))));
  return r;
}

std::optional<Bytes> answerIPv6(ByteView p, const std::array<std::uint8_t, 16>& client) {
  if (p.size() < 40 || (p[0] >> 4) != 6 || get16(p.data() + 4) != p.size() - 40) return std::nullopt;
  if (!std::equal(client.begin(), client.end(), p.begin() + 8)) return std::nullopt;
  const std::uint8_t next = p[6];
  const std::size_t len = p.size() - 40;
  if (next != kICMPv6 && next != kUDP) return std::nullopt;
  // UDP gets no exception for a missing checksum here, unlike in answerIPv4. The length test also
  // keeps the later header reads inside the segment.
  if (len < 8 || !verifies(pseudo6(p.data(), next, len), p.subspan(40))) return std::nullopt;

  Bytes r(p.begin(), p.end());
  std::uint8_t* ip = r.data();
  std::uint8_t* seg = r.data() + 40;
  std::size_t sumAt = 0;
  if (next == kICMPv6) {
    if (seg[0] != 128 || seg[1] != 0) return std::nullopt;
    seg[0] = 129;
    sumAt = 2;
  } else {
    if (get16(seg + 4) != len) return std::nullopt;
    swapBytes(seg, seg + 2, 2);
    sumAt = 6;
  }
  swapBytes(ip + 8, ip + 24, 16);
  ip[7] = kReplyTTL;
  put16(seg + sumAt, 0);
  // ICMPv6 includes the pseudo-header in its checksum, while ICMP over IPv4 does not.
  std::uint16_t c = finishChecksum(onesSum(ByteView(seg, len), pseudo6(ip, next, len)));
  if (next == kUDP && c == 0) c = 0xFFFF;
  put16(seg + sumAt, c);
  return r;
}

}  // namespace testnode
