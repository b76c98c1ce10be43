// src/zr/upload_lanes.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace zr {

// What identifies a flow inside an IPv6 packet, past its extension headers.
struct IPv6TransportInfo {
  std::uint8_t protocol = 0;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t fragmentID = 0;
  bool operator==(const IPv6TransportInfo&) const = default;
};

IPv6TransportInfo ipv6TransportInfo(common::ByteView packet);

// 32-bit FNV-1a over the flow's addresses, protocol and ports, so that all packets of one
// flow take the same lane and stay in order.
std::uint32_t uploadFlowHash(common::ByteView packet);
std::uint32_t ipv6UploadFlowHash(common::ByteView packet);

// The lane a sealed plaintext (type byte first) prefers among n: by the flow of its (first)
// packet; pings, warm-ups and anything unrecognised go to lane 0.
std::size_t laneIndexForUploadPlain(common::ByteView plaintext, std::size_t n);

// The first live lane from start on, walking cyclically; -1 when every lane is dead.
template <typename IsDead>
int pickLiveLane(std::size_t start, std::size_t n, IsDead&& isDead) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (!isDead(i)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zr
