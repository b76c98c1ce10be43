// tests/support/packets.h: hand-built IPv4 and IPv6 packets for TUN and pump tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testpackets {

// Builds packets from the inside out: icmpEcho and udp lay out their own header and data, and ipv4
// puts a 20-byte header in front. Numbers are written high byte first. checksum inverts the folded
// sum of 16-bit words, so a checksum field must still be zero, and the other fields filled in,
// when it is computed.
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// IPv4 header + payload; protocol 1 (ICMP) or 17 (UDP).
inline std::vector<std::uint8_t> ipv4(const std::uint8_t src[4], const std::uint8_t dst[4],
                                      std::uint8_t proto, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  // Version 4 and a header of five 32-bit words, so there are no options.
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src[i];
    p[16 + i] = dst[i];
  }
  // Covers the header only; the payload carries its own checksum, if any.
  put16(&p[10], checksum(p.data(), 20));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::vector<std::uint8_t> icmpEcho(const std::uint8_t src[4], const std::uint8_t dst[4],
                                          std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> icmp{8, 0, 0, 0, 0, 0, 0, 0, 'o', 's', 't', 'r'};
  put16(&icmp[4], id);
  put16(&icmp[6], seq);
  put16(&icmp[2], checksum(icmp.data(), icmp.size()));
  return ipv4(src, dst, 1, icmp);
}

// UDP with checksum 0 (allowed for IPv4).
inline std::vector<std::uint8_t> udp(const std::uint8_t src[4], const std::uint8_t dst[4],
                                     std::uint16_t sport, std::uint16_t dport,
                                     const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> u(8 + data.size());
  put16(&u[0], sport);
  put16(&u[2], dport);
  // The length includes the 8-byte header: 5 bytes of data give 13.
  put16(&u[4], static_cast<std::uint16_t>(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return ipv4(src, dst, 17, u);
}

// IPv6 UDP with its (mandatory) checksum over the pseudo-header.
inline std::vector<std::uint8_t> udp6(const std::uint8_t src[16], const std::uint8_t dst[16],
                                      std::uint16_t sport, std::uint16_t dport,
                                      const std::vector<std::uint8_t>& data) {
  const std::size_t ulen = 8 + data.size();
  std::vector<std::uint8_t> p(40 + ulen);
  p[0] = 0x60;
  put16(&p[4], static_cast<std::uint16_t>(ulen));
  p[6] = 17;
  p[7] = 64;
  std::copy(src, src + 16, p.begin() + 8);
  std::copy(dst, dst + 16, p.begin() + 24);
  put16(&p[40], sport);
  put16(&p[42], dport);
  put16(&p[44], static_cast<std::uint16_t>(ulen));
  std::copy(data.begin(), data.end(), p.begin() + 48);
  std::uint32_t sum = 17 + static_cast<std::uint32_t>(ulen);
  for (std::size_t i = 8; i < 40; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  std::uint16_t c = checksum(&p[40], ulen, sum);
  put16(&p[46], c == 0 ? 0xffff : c);
  return p;
}

// Bytes that differ from one offset to the next (xorshift from seed), so that a slip shows.
inline std::vector<std::uint8_t> patternBytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

}  // namespace testpackets
