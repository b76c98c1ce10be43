// src/zr/ipv6_tunnel.h
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace zr {

inline constexpr std::size_t kIPv6BatchMaxPackets = 128;
inline constexpr std::size_t kIPv6BatchMaxBytes = 262144;

// The negotiated IPv6 side of a session.
class IPv6Tunnel {
 public:
  IPv6Tunnel(std::array<std::uint8_t, 16> addr, int prefixLength)
      : addr_(addr), prefixLength_(prefixLength) {}
  const std::array<std::uint8_t, 16>& Addr() const { return addr_; }
  int PrefixLength() const { return prefixLength_; }
  std::string AddrString() const;

  bool AcceptsOutbound(common::ByteView packet, std::size_t limit) const;
  bool AcceptsInbound(common::ByteView packet, std::size_t limit) const;

 private:
  std::array<std::uint8_t, 16> addr_;
  int prefixLength_;
};

// A true, global-looking IPv6 unicast address written in plain hexadecimal form.
std::optional<std::array<std::uint8_t, 16>> parseUnicastIPv6(std::string_view text);

common::Result<std::optional<IPv6Tunnel>> NegotiateIPv6(const std::vector<std::string>& features,
                                                        bool enabled, std::string_view address,
                                                        std::int64_t prefixLength, int mtu);

// IPv6 batch payloads; a missing tunnel is an error ("IPv6 не согласован").
common::Status BuildBatchPayload(const IPv6Tunnel* tunnel,
                                 std::span<const common::ByteView> packets, std::size_t limit,
                                 common::Bytes& out);
common::Result<std::vector<common::Bytes>> DecodeBatchPayload(const IPv6Tunnel* tunnel,
                                                              common::ByteView payload,
                                                              std::size_t limit);

// The plaintext of an IPv4 send: type 0x02 and the packet, or type 0x03 and the batch
// payload. Size first (an error for a packet over 65535 bytes in a batch), then the bytes.
common::Result<std::size_t> ipv4PlaintextSize(std::span<const common::ByteView> packets);
void writeIPv4Plaintext(std::span<const common::ByteView> packets, std::uint8_t* out);

// Walks an inbound IPv4 batch; the first callback error stops the walk and is returned.
template <typename F>
common::Status ForEachIPv4BatchPacket(common::ByteView payload, F&& callback);

template <typename F>
common::Status ForEachIPv4BatchPacket(common::ByteView payload, F&& callback) {
  if (payload.size() < 2) return common::Error("batch too short");
  const std::size_t count = common::loadBigEndian16(payload.data());
  if (count < 1 || count > 64) return common::Errorf("invalid batch count {}", count);
  std::size_t off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (payload.size() - off < 2) return common::Errorf("missing packet length at item {}", i);
    const std::size_t len = common::loadBigEndian16(payload.data() + off);
    off += 2;
    if (len == 0 || len > payload.size() - off) {
      return common::Errorf("invalid packet length {} at item {}", len, i);
    }
    if (auto st = callback(payload.subspan(off, len)); !st) return st;
    off += len;
  }
  if (off != payload.size()) return common::Errorf("trailing batch payload bytes: {}", payload.size() - off);
  return {};
}

}  // namespace zr
