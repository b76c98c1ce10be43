// src/client/mss_clamp.cpp
#include "client/mss_clamp.h"

namespace client {

int mssLimit(int tunnelMTU) { return tunnelMTU < 1 ? 1320 : tunnelMTU - 40; }

void clampTCPMSS(std::span<std::uint8_t> p, int limit) {
  if (limit < 1 || p.size() < 20 || (p[0] >> 4) != 4) return;
  const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < 20 || p.size() < ihl + 20 || p[9] != 6) return;
  std::uint8_t* tcp = p.data() + ihl;
  if ((tcp[13] & 0x02) == 0 || tcp[12] < 0x50) return;
  const std::size_t thl = std::size_t(tcp[12] >> 4) * 4;
  if (p.size() - ihl < thl) return;

  std::size_t i = 20;
  while (thl - i >= 2) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    const std::uint8_t len = tcp[i + 1];
    if (len < 2 || len > thl - i) return;
    if (kind == 2 && len == 4) break;
    i += len;
  }
  if (thl - i < 4) return;

  const std::uint16_t old = std::uint16_t((tcp[i + 2] << 8) | tcp[i + 3]);
  const std::uint16_t want = static_cast<std::uint16_t>(limit > 0xffff ? 0xffff : limit);
  const std::uint16_t now = old < want ? old : want;
  if (now == old) return;
  tcp[i + 2] = std::uint8_t(now >> 8);
  tcp[i + 3] = std::uint8_t(now);

  // RFC 1624 over the 16-bit words of the segment. A value at an odd offset straddles two
  // words; the ones' complement sum is byte-order independent, so the swapped value adds
  // the same way.
  std::uint32_t m = old, mNew = now;
  if ((i + 2) % 2 == 1) {
    m = std::uint16_t((old << 8) | (old >> 8));
    mNew = std::uint16_t((now << 8) | (now >> 8));
  }
  const std::uint16_t check = std::uint16_t((tcp[16] << 8) | tcp[17]);
  std::uint32_t sum = std::uint32_t(std::uint16_t(~check)) + std::uint16_t(~m) + mNew;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t out = std::uint16_t(~sum);
  tcp[16] = std::uint8_t(out >> 8);
  tcp[17] = std::uint8_t(out);
}

}  // namespace client
