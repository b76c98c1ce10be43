// tests/support/session_traffic.h
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/packets.h"
#include "zr/session.h"

namespace testsupport {

using Packet = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTunnel[4] = {10, 8, 0, 2};
inline constexpr std::uint8_t kRemote[4] = {198, 51, 100, 7};

// UDP packets of `flows` flows (source ports), `each` per flow, interleaved.
inline std::vector<Packet> flowPackets(int flows, int each) {
  std::vector<Packet> out;
  for (int k = 0; k < each; ++k) {
    for (int f = 0; f < flows; ++f) {
      out.push_back(testpackets::udp(kTunnel, kRemote, std::uint16_t(40000 + f), 53,
                                     Packet(std::size_t(100 + k), std::uint8_t(f))));
    }
  }
  return out;
}

// Sends the packets, `batch` per upload (QUIC datagrams take one), and reads until each has
// come back (in any order across flows).
inline zr::Task<std::string> roundTripTask(std::shared_ptr<zr::Session> s, std::vector<Packet> packets,
                                           std::size_t batch = 12) {
  std::vector<common::ByteView> views(packets.begin(), packets.end());
  for (std::size_t i = 0; i < views.size(); i += batch) {
    const auto n = std::min<std::size_t>(batch, views.size() - i);
    if (auto st = co_await s->SendUploadBatch(std::span(views).subspan(i, n)); !st) {
      co_return "send: " + st.error().message();
    }
  }
  // A request and its echo share addresses, ports (swapped) and data; the node may
  // rewrite TTL and checksums.
  auto key = [](common::ByteView p, bool reply) {
    Packet k;
    const std::size_t a = reply ? 16 : 12, b = reply ? 12 : 16, pa = reply ? 22 : 20, pb = reply ? 20 : 22;
    k.insert(k.end(), p.begin() + a, p.begin() + a + 4);
    k.insert(k.end(), p.begin() + b, p.begin() + b + 4);
    k.insert(k.end(), p.begin() + pa, p.begin() + pa + 2);
    k.insert(k.end(), p.begin() + pb, p.begin() + pb + 2);
    k.insert(k.end(), p.begin() + 28, p.end());
    return k;
  };
  std::multiset<Packet> want;
  for (const auto& p : packets) want.insert(key(p, false));
  std::size_t got = 0;
  s->setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  while (got < packets.size()) {
    auto f = co_await s->ReadFrame();
    if (!f) co_return fmt::format("read after {} of {}: {}", got, packets.size(), f.error().message());
    auto take = [&](common::ByteView p) {
      if (p.size() < 28) return common::Status{};
      if (auto it = want.find(key(p, true)); it != want.end()) want.erase(it);
      ++got;
      return common::Status{};
    };
    if (f->type == zr::kFrameIPv4BatchReply) (void)zr::ForEachIPv4BatchPacket(f->payload, take);
    if (f->type == zr::kFrameIPv4Reply) (void)take(f->payload);
  }
  s->setDataDeadline({});
  co_return want.empty() ? "ok" : fmt::format("{} answers matched no request", want.size());
}

}  // namespace testsupport
