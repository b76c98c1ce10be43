// src/client/torrent.cpp
#include "client/torrent.h"

#include <algorithm>
#include <array>

namespace client {
namespace {

constexpr std::string_view kUDPTracker = "BitTorrent UDP tracker";
constexpr std::string_view kDHT = "BitTorrent DHT";
constexpr std::string_view kUDPPort = "common torrent UDP port";
constexpr std::string_view kTCPHandshake = "BitTorrent TCP handshake";
constexpr std::string_view kTCPPort = "common torrent TCP port";

// The connection magic every UDP tracker exchange starts with.
constexpr std::array<std::uint8_t, 8> kTrackerMagic{0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80};
// The 20-byte handshake prefix: its length byte and the protocol name.
constexpr std::string_view kHandshake = "\x13" "BitTorrent protocol";

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string_view text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool commonTorrentPort(std::uint16_t port) {
  return (port >= 6881 && port <= 6999) || port == 8999 || port == 16881 || port == 51413;
}

bool eitherPortCommon(std::span<const std::uint8_t> transport) {
  return commonTorrentPort(load16(&transport[0])) || commonTorrentPort(load16(&transport[2]));
}

// Anything a host route around the tunnel makes sense for; private ranges count.
bool globalUnicast(const std::uint8_t* a) {
  const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  const bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  const bool loopback = a[0] == 127;
  const bool multicast = (a[0] & 0xf0) == 0xe0;
  const bool linkLocal = a[0] == 169 && a[1] == 254;
  return !(unspecified || broadcast || loopback || multicast || linkLocal);
}

// Dotted text; at most 15 characters, which std::string keeps without a heap block.
std::string dotted(const std::uint8_t* a) {
  std::array<char, 16> buf{};
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) buf[n++] = '.';
    const unsigned v = a[i];
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(buf.data(), n);
}

}  // namespace

bool hasDHTBencode(std::span<const std::uint8_t> payload) {
  if (payload.size() <= 7 || payload[0] != 'd') return false;
  const auto s = text(payload);
  if (s.find("1:t") == std::string_view::npos) return false;
  return s.find("1:y1:q") != std::string_view::npos || s.find("1:y1:r") != std::string_view::npos ||
         s.find("1:y1:e") != std::string_view::npos;
}

std::optional<std::string_view> torrentBypassUDP(std::span<const std::uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  const std::size_t udpLen = load16(&d[4]);
  if (udpLen < 8 || udpLen > d.size()) return std::nullopt;
  const auto payload = d.subspan(8, udpLen - 8);
  if (payload.size() >= kTrackerMagic.size() &&
      std::equal(kTrackerMagic.begin(), kTrackerMagic.end(), payload.begin())) {
    return kUDPTracker;
  }
  if (hasDHTBencode(payload)) return kDHT;
  if (!payload.empty() && eitherPortCommon(d)) return kUDPPort;
  return std::nullopt;
}

std::optional<std::string_view> torrentBypassTCP(std::span<const std::uint8_t> s) {
  if (s.size() < 20 || s[12] < 0x50) return std::nullopt;
  const std::size_t headerLen = std::size_t(s[12] >> 4) * 4;
  if (headerLen > s.size()) return std::nullopt;
  const auto payload = s.subspan(headerLen);
  if (text(payload).starts_with(kHandshake)) return kTCPHandshake;
  if (!eitherPortCommon(s)) return std::nullopt;
  const std::uint8_t flags = s[13];
  const bool connectionRequest = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  if (!payload.empty() || connectionRequest) return kTCPPort;
  return std::nullopt;
}

std::optional<TorrentMatch> torrentBypassMatchFromIPv4(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t headerLen = std::size_t(p[0] & 0x0f) * 4;
  if (headerLen < 20 || headerLen > p.size()) return std::nullopt;
  const std::size_t total = load16(&p[2]);
  if (total < headerLen || total > p.size()) return std::nullopt;
  // More-fragments flag or an offset; don't-fragment is fine.
  if ((load16(&p[6]) & 0x3fff) != 0) return std::nullopt;
  if (!globalUnicast(&p[16])) return std::nullopt;

  const auto transport = p.subspan(headerLen, total - headerLen);
  std::optional<std::string_view> reason;
  if (p[9] == 6) {
    reason = torrentBypassTCP(transport);
  } else if (p[9] == 17) {
    reason = torrentBypassUDP(transport);
  }
  if (!reason) return std::nullopt;
  return TorrentMatch{dotted(&p[16]), std::string(*reason)};
}

}  // namespace client
