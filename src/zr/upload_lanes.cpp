// src/zr/upload_lanes.cpp
#include "zr/upload_lanes.h"

namespace zr {
namespace {

// Chooses a lane for an outgoing plaintext by hashing the fields that identify the flow of its
// first packet. laneIndexForUploadPlain finds that packet behind the type byte, uploadFlowHash
// branches on the IP version, and for IPv6 the extension headers are walked to reach the ports. No
// state is kept between calls, and input that cannot be parsed gets a fixed fallback instead of an
// error.
constexpr std::uint32_t kFNVOffset = 2166136261u;
constexpr std::uint32_t kFNVPrime = 16777619u;
constexpr std::size_t kMaxIPv6Headers = 8;

struct Fnv {
  std::uint32_t h = kFNVOffset;
  // Unsigned overflow wraps modulo 2^32, as FNV-1a needs.
  void byte(std::uint8_t b) { h = (h ^ b) * kFNVPrime; }
  void bytes(common::ByteView v) {
    for (std::uint8_t b : v) byte(b);
  }
  void u16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

IPv6TransportInfo ipv6TransportInfo(common::ByteView p) {
  if (p.size() < 40) return {};
  std::uint8_t next = p[6];
  std::size_t off = 40;
  // The final header needs a pass too: after eight skippable headers the loop ends and the result
  // is all zeros.
  for (std::size_t skipped = 0; skipped < kMaxIPv6Headers; ++skipped) {
    // Without this, a header length pointing past the packet would make the subtraction below
    // wrap.
    if (off > p.size()) return {};
    const std::size_t left = p.size() - off;
    switch (next) {
      case 0:
      case 43:
      case 60:
        if (left < 2) return {};
        next = p[off];
        // The length counts 8-byte units beyond the first: a value of 1 skips 16 bytes.
        off += (std::size_t(p[off + 1]) + 1) * 8;
        continue;
      case 51:
        if (left < 2) return {};
        next = p[off];
        // This header counts 4-byte units less two: a value of 4 skips 24 bytes.
        off += (std::size_t(p[off + 1]) + 2) * 4;
        continue;
      case 44:
        if (left < 8) return {};
        // Later fragments carry no ports, so the identification replaces them and keeps one
        // packet's fragments together.
        return {p[off], 0, 0,
                (std::uint32_t(p[off + 4]) << 24) | (std::uint32_t(p[off + 5]) << 16) |
                    (std::uint32_t(p[off + 6]) << 8) | p[off + 7]};
      case 6:
      case 17:
        if (left < 4) return {next, 0, 0, 0};
        return {next, be16(&p[off]), be16(&p[off + 2]), 0};
      default:
        return {next, 0, 0, 0};
    }
  }
  return {};
}

std::uint32_t ipv6UploadFlowHash(common::ByteView p) {
  const IPv6TransportInfo t = ipv6TransportInfo(p);
  Fnv f;
  // Both addresses, bytes 8 to 39; the caller must pass at least 40 bytes.
  f.bytes(p.subspan(8, 32));
  f.byte(t.protocol);
  f.u16(t.srcPort);
  f.u16(t.dstPort);
  f.u32(t.fragmentID);
  return f.h;
}

std::uint32_t uploadFlowHash(common::ByteView p) {
  if (p.size() >= 40 && (p[0] >> 4) == 6) return ipv6UploadFlowHash(p);
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  std::uint8_t proto = p[9];
  std::uint16_t sport = 0, dport = 0;
  if ((proto == 6 || proto == 17) && p.size() >= ihl + 4) {
    sport = be16(&p[ihl]);
    dport = be16(&p[ihl + 2]);
  } else {
    // Without readable ports, only the addresses tell flows apart.
    proto = 0;
  }
  Fnv f;
  f.bytes(p.subspan(12, 8));
  f.byte(proto);
  f.u16(sport);
  f.u16(dport);
  return f.h;
}

std::size_t laneIndexForUploadPlain(common::ByteView plain, std::size_t n) {
  // Also keeps n = 0 away from the modulo below.
  if (n <= 1 || plain.empty()) return 0;
  common::ByteView packet;
  switch (plain[0]) {
    case 0x02:
    case 0x04:
      packet = plain.subspan(1);
      break;
    case 0x03:
    case 0x05: {
      if (plain.size() < 5) return 0;
      const std::size_t first = be16(&plain[3]);
      // A first length of 100 needs 105 bytes in all: type, two bytes, the length field and the
      // packet.
      if (first == 0 || plain.size() - 1 < first + 4) return 0;
      packet = plain.subspan(5, first);
      break;
    }
    default:
      return 0;
  }
  if (packet.empty()) return 0;
  return uploadFlowHash(packet) % n;
}

}  // namespace zr
