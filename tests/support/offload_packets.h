// tests/support/offload_packets.h: TCP and UDP packets with IPv4 options or IPv6
// extension headers, and a checker that recomputes every checksum from scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/packets.h"

namespace testpackets {

constexpr std::uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                        kEce = 0x40, kCwr = 0x80;

struct Shape {
  bool v6 = false;
  bool udp = false;
  std::vector<std::uint8_t> ipOptions;  // IPv4 options, or IPv6 extension headers (hop-by-hop)
  std::vector<std::uint8_t> tcpOptions;
  std::uint8_t tos = 0;   // or traffic class
  std::uint32_t flow = 0; // IPv6 flow label
  std::uint8_t ttl = 64;
  std::uint16_t id = 0x1234;
  bool df = true;
  std::uint16_t sport = 40000, dport = 5201;
  std::uint32_t seq = 1000, ack = 77;
  std::uint16_t flags = kAck;
  std::uint16_t window = 502;
  bool udpZeroChecksum = false;  // IPv4 UDP without a checksum
};

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, std::uint16_t(v >> 16));
  put16(p + 2, std::uint16_t(v));
}

// Where the transport header starts, walking IPv6 extension headers; none for others.
inline std::optional<std::size_t> transportOffset(const std::vector<std::uint8_t>& p, std::uint8_t& proto) {
  if (p.size() < 20) return std::nullopt;
  if ((p[0] >> 4) == 4) {
    proto = p[9];
    return std::size_t(p[0] & 15) * 4;
  }
  if (p.size() < 40) return std::nullopt;
  std::size_t off = 40;
  proto = p[6];
  while (proto == 0 || proto == 43 || proto == 60) {
    if (off + 2 > p.size()) return std::nullopt;
    const std::uint8_t next = p[off];
    off += (std::size_t(p[off + 1]) + 1) * 8;
    proto = next;
  }
  return off;
}

// The transport checksum over the pseudo-header, from scratch (0 when correct, as the
// receiver computes it: ~sum over everything including the field).
inline std::uint16_t transportResidue(const std::vector<std::uint8_t>& p) {
  std::uint8_t proto = 0;
  const auto l4 = transportOffset(p, proto);
  const std::size_t len = p.size() - *l4;
  std::uint32_t sum = proto + std::uint32_t(len >> 16) + std::uint32_t(len & 0xffff);
  const bool v6 = (p[0] >> 4) == 6;
  for (std::size_t i = v6 ? 8 : 12; i < (v6 ? 40u : 20u); i += 2) sum += get16(&p[i]);
  return checksum(&p[*l4], len, sum);
}

inline std::vector<std::uint8_t> buildPacket(const Shape& s, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> th;
  if (s.udp) {
    th.resize(8);
    put16(&th[0], s.sport);
    put16(&th[2], s.dport);
    put16(&th[4], std::uint16_t(8 + payload.size()));
  } else {
    th.resize(20 + s.tcpOptions.size());
    put16(&th[0], s.sport);
    put16(&th[2], s.dport);
    put32(&th[4], s.seq);
    put32(&th[8], s.ack);
    put16(&th[12], std::uint16_t((th.size() / 4) << 12 | s.flags));
    put16(&th[14], s.window);
    std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), th.begin() + 20);
  }
  const std::uint8_t proto = s.udp ? 17 : 6;
  std::vector<std::uint8_t> p;
  if (!s.v6) {
    const std::size_t ihl = 20 + s.ipOptions.size();
    p.resize(ihl);
    p[0] = std::uint8_t(0x40 | ihl / 4);
    p[1] = s.tos;
    put16(&p[4], s.id);
    p[6] = s.df ? 0x40 : 0;
    p[8] = s.ttl;
    p[9] = proto;
    const std::uint8_t src[4] = {10, 202, 0, 1}, dst[4] = {10, 202, 0, 2};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    std::copy(s.ipOptions.begin(), s.ipOptions.end(), p.begin() + 20);
  } else {
    p.resize(40 + s.ipOptions.size());
    put32(&p[0], 0x60000000u | std::uint32_t(s.tos) << 20 | (s.flow & 0xfffff));
    p[6] = s.ipOptions.empty() ? proto : 0;
    p[7] = s.ttl;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = i == 0 ? 0xfd : i == 15 ? 1 : 0;
      p[24 + i] = i == 0 ? 0xfd : i == 15 ? 2 : 0;
    }
    std::copy(s.ipOptions.begin(), s.ipOptions.end(), p.begin() + 40);
    if (!s.ipOptions.empty()) p[40] = proto;  // the extension header's next header
  }
  const std::size_t l4 = p.size();
  p.insert(p.end(), th.begin(), th.end());
  p.insert(p.end(), payload.begin(), payload.end());
  if (!s.v6) {
    put16(&p[2], std::uint16_t(p.size()));
    put16(&p[10], checksum(p.data(), l4));
  } else {
    put16(&p[4], std::uint16_t(p.size() - 40));
  }
  if (!(s.udp && s.udpZeroChecksum)) {
    std::uint16_t c = transportResidue(p);
    if (s.udp && c == 0) c = 0xffff;
    put16(&p[l4 + (s.udp ? 6 : 16)], c);
  }
  return p;
}

// Every checksum and length of a packet, recomputed; empty when all is well.
inline std::string packetFaults(const std::vector<std::uint8_t>& p) {
  std::uint8_t proto = 0;
  const auto l4 = transportOffset(p, proto);
  if (!l4 || *l4 > p.size()) return "no transport header";
  std::string faults;
  if ((p[0] >> 4) == 4) {
    if (get16(&p[2]) != p.size()) faults += "IPv4 total length; ";
    if (checksum(p.data(), *l4) != 0) faults += "IPv4 header checksum; ";
  } else if (get16(&p[4]) + 40u != p.size()) {
    faults += "IPv6 payload length; ";
  }
  if (proto == 17 && get16(&p[*l4 + 4]) != p.size() - *l4) faults += "UDP length; ";
  const bool noUdpSum = proto == 17 && (p[0] >> 4) == 4 && get16(&p[*l4 + 6]) == 0;
  if (!noUdpSum && transportResidue(p) != 0) faults += "transport checksum; ";
  return faults;
}


}  // namespace testpackets
