// src/zr/ipv6_tunnel.cpp
#include "zr/ipv6_tunnel.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "zr/records.h"

namespace zr {
namespace {

namespace ip = boost::asio::ip;

// Checks and packs IPv6 packets for a tunnel that owns one negotiated address, and sizes and
// writes IPv4 plaintext. NegotiateIPv6 turns a node's offer into an IPv6Tunnel or an error; the
// IPv6 batch functions then take that tunnel by pointer and fail without one. BuildBatchPayload
// and DecodeBatchPayload mirror each other: a two-byte big-endian count, then each packet behind
// its own two-byte length, with each packet checked against the tunnel address for its direction.
// The IPv4 pair must be called in order, size first and bytes second.
bool isGlobalUnicast(const std::uint8_t* a) {
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a, 16);
  const ip::address_v6 addr(b);
  return !addr.is_unspecified() && !addr.is_loopback() && !addr.is_multicast() &&
         !addr.is_link_local();
}

// Version, size and length field; the address tests differ by direction.
bool wellFormed(common::ByteView p, std::size_t limit) {
  // The size test comes first, so the version and length fields are read only when all 40 header
  // bytes exist. The length field counts what follows the fixed header: a 60-byte packet must
  // carry 20 there.
  return p.size() >= 40 && p.size() <= limit && (p[0] >> 4) == 6 &&
         common::loadBigEndian16(p.data() + 4) == p.size() - 40;
}

}  // namespace

std::string IPv6Tunnel::AddrString() const {
  ip::address_v6::bytes_type b;
  std::copy(addr_.begin(), addr_.end(), b.begin());
  return ip::address_v6(b).to_string();
}

bool IPv6Tunnel::AcceptsOutbound(common::ByteView p, std::size_t limit) const {
  // Bytes 8 to 23 hold the source and 24 to 39 the destination. An outgoing packet must come from
  // the tunnel's own address, and wellFormed runs first so that both offsets lie inside the
  // packet.
  return wellFormed(p, limit) && std::memcmp(p.data() + 8, addr_.data(), 16) == 0 &&
         isGlobalUnicast(p.data() + 24);
}

bool IPv6Tunnel::AcceptsInbound(common::ByteView p, std::size_t limit) const {
  // Inbound, the tunnel's address is the destination; the source is not compared with anything.
  return wellFormed(p, limit) && std::memcmp(p.data() + 24, addr_.data(), 16) == 0;
}

std::optional<std::array<std::uint8_t, 16>> parseUnicastIPv6(std::string_view text) {
  const auto s = common::trimSpace(text);
  // The longest full form is 39 characters, eight groups of four digits and seven colons. The
  // shortest is "::", which is refused further down as unspecified.
  if (s.size() < 2 || s.size() > 39 || s.find(':') == std::string_view::npos) return std::nullopt;
  // This character set shuts out dots and percent signs, so a dotted IPv4 tail or a zone suffix as
  // in fe80::1%eth0 fails before parsing.
  if (!std::all_of(s.begin(), s.end(), [](char c) {
        return c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto addr = ip::make_address_v6(std::string(s), ec);
  if (ec || addr.is_v4_mapped() || addr.is_unspecified() || addr.is_loopback() ||
      addr.is_link_local() || addr.is_multicast() || addr.is_site_local()) {
    return std::nullopt;
  }
  const auto b = addr.to_bytes();
  // Twelve leading zero bytes mark the old IPv4-compatible range: ::102:304 has its first nonzero
  // byte at index 12 and is refused.
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

common::Result<std::optional<IPv6Tunnel>> NegotiateIPv6(const std::vector<std::string>& features,
                                                        bool enabled, std::string_view address,
                                                        std::int64_t prefixLength, int mtu) {
  // Disabled is a success holding an empty optional, so a caller must test for the tunnel as well
  // as for the error.
  if (!enabled) return std::optional<IPv6Tunnel>{};
  if (!containsFeature(features, "ipv6_tunnel_v1")) {
    return common::Errorf("узел включил IPv6, не согласовав {}", "ipv6_tunnel_v1");
  }
  // 1280 is the smallest link MTU that IPv6 permits.
  if (mtu < 1280) {
    return common::Errorf("для IPv6 нужен MTU туннеля не меньше {}, узел прислал {}", 1280, mtu);
  }
  // The tunnel compares all 16 address bytes, which fits only a prefix that covers a single
  // address.
  if (prefixLength != 128) {
    return common::Errorf("IPv6-туннель требует адрес /128, узел прислал /{}", prefixLength);
  }
  auto addr = parseUnicastIPv6(address);
  if (!addr) {
    return common::Errorf("узел прислал непригодный IPv6-адрес туннеля: {}", common::quote(address));
  }
  return std::optional<IPv6Tunnel>(IPv6Tunnel(*addr, 128));
}

common::Result<std::size_t> ipv4PlaintextSize(std::span<const common::ByteView> packets) {
  // A lone packet gets a type byte and no length, so the 65535 limit applies only to batches.
  // Packets of 100 and 200 bytes give 3 + 102 + 202 = 307.
  if (packets.size() == 1) return 1 + packets[0].size();
  std::size_t n = 3;
  for (const auto& p : packets) {
    if (p.size() > 0xFFFF) return common::Errorf("packet too large for batch: {}", p.size());
    n += 2 + p.size();
  }
  return n;
}

// The buffer must hold at least the size ipv4PlaintextSize returned for the same packets. The
// 16-bit length casts rely on the limit enforced there.
void writeIPv4Plaintext(std::span<const common::ByteView> packets, std::uint8_t* p) {
  if (packets.size() == 1) {
    *p++ = 0x02;
    std::memcpy(p, packets[0].data(), packets[0].size());
    return;
  }
  *p++ = 0x03;
  common::storeBigEndian16(p, static_cast<std::uint16_t>(packets.size()));
  p += 2;
  for (const auto& pkt : packets) {
    common::storeBigEndian16(p, static_cast<std::uint16_t>(pkt.size()));
    std::memcpy(p + 2, pkt.data(), pkt.size());
    p += 2 + pkt.size();
  }
}

common::Status BuildBatchPayload(const IPv6Tunnel* tunnel,
                                 std::span<const common::ByteView> packets, std::size_t limit,
                                 common::Bytes& out) {
  if (!tunnel) return common::Error("IPv6 не согласован");
  if (packets.empty() || packets.size() > kIPv6BatchMaxPackets) {
    return common::Errorf("неверное число пакетов в пачке IPv6: {}", packets.size());
  }
  std::size_t total = 2;
  // Every packet is checked and counted before out is touched, so a refused batch leaves out as it
  // was.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!tunnel->AcceptsOutbound(packets[i], limit)) {
      return common::Errorf("негодный исходящий пакет IPv6 в позиции {}", i);
    }
    total += 2 + packets[i].size();
  }
  if (total > kIPv6BatchMaxBytes) return common::Errorf("пачка IPv6 слишком велика: {}", total);
  // The batch is appended, and bytes already in out stay in front of it.
  const std::size_t base = out.size();
  out.resize(base + total);
  std::uint8_t* p = out.data() + base;
  common::storeBigEndian16(p, static_cast<std::uint16_t>(packets.size()));
  p += 2;
  for (const auto& pkt : packets) {
    common::storeBigEndian16(p, static_cast<std::uint16_t>(pkt.size()));
    std::memcpy(p + 2, pkt.data(), pkt.size());
    p += 2 + pkt.size();
  }
  return {};
}

common::Result<std::vector<common::Bytes>> DecodeBatchPayload(const IPv6Tunnel* tunnel,
                                                              common::ByteView payload,
                                                              std::size_t limit) {
  if (!tunnel) return common::Error("IPv6 не согласован");
  if (payload.size() < 2 || payload.size() > kIPv6BatchMaxBytes) {
    return common::Errorf("неверный размер пачки IPv6: {}", payload.size());
  }
  const std::size_t count = common::loadBigEndian16(payload.data());
  if (count < 1 || count > kIPv6BatchMaxPackets) {
    return common::Errorf("неверное число пакетов в пачке IPv6: {}", count);
  }
  std::vector<common::Bytes> out;
  out.reserve(count);
  std::size_t off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    // This subtraction cannot wrap: off grows only by lengths already checked against the bytes
    // that remain.
    if (payload.size() - off < 2) return common::Errorf("в пачке IPv6 нет длины пакета {}", i);
    const std::size_t len = common::loadBigEndian16(payload.data() + off);
    off += 2;
    // With a 100-byte payload and off at 4, len may be at most 96, and never below the 40-byte
    // fixed header.
    if (len < 40 || len > limit || len > payload.size() - off) {
      return common::Errorf("неверная длина пакета IPv6 {} в позиции {}", len, i);
    }
    common::Bytes pkt(payload.begin() + static_cast<std::ptrdiff_t>(off),
                      payload.begin() + static_cast<std::ptrdiff_t>(off + len));
    if (!tunnel->AcceptsInbound(pkt, limit)) {
      return common::Errorf("негодный входящий пакет IPv6 в позиции {}", i);
    }
    out.push_back(std::move(pkt));
    off += len;
  }
  // The count and lengths must account for every byte. A bad tail, like one bad packet, rejects
  // the whole batch.
  if (off != payload.size()) {
    return common::Errorf("лишние байты в хвосте пачки IPv6: {}", payload.size() - off);
  }
  return out;
}

}  // namespace zr
