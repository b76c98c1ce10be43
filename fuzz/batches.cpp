// Reply batches from the node, as the data frame's payload. The first byte picks the family
// (bit 0).
//   IPv4: the walker yields 1-64 non-empty packets that, written back, are the payload byte
//         for byte, and the send side's writer agrees with it; a callback error stops the
//         walk at once and is what the walk returns.
//   IPv6: the decoder yields 1-128 well-formed packets for our address within the limit
//         that, written back, are the payload byte for byte.
#include <array>
#include <vector>

#include "fuzz_support.h"
#include "zr/ipv6_tunnel.h"

namespace {

// The payload a list of packets makes: count, then length and bytes of each.
common::Bytes batchBytes(const std::vector<common::ByteView>& packets) {
  common::Bytes out(2);
  common::storeBigEndian16(out.data(), static_cast<std::uint16_t>(packets.size()));
  for (const auto& p : packets) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    common::storeBigEndian16(out.data() + at, static_cast<std::uint16_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

void ipv4(fuzz::Input in) {
  const std::size_t stopAt = in.byte();
  const auto payload = in.rest();
  std::vector<common::ByteView> packets;
  const common::Error stop("stop here");
  bool stopped = false;
  auto st = zr::ForEachIPv4BatchPacket(payload, [&](common::ByteView p) -> common::Status {
    FUZZ_CHECK(!stopped);
    FUZZ_CHECK(!p.empty());
    FUZZ_CHECK(p.data() >= payload.data() &&
               p.data() + p.size() <= payload.data() + payload.size());
    packets.push_back(p);
    if (packets.size() == stopAt + 1) {
      stopped = true;
      return stop;
    }
    return {};
  });
  if (stopped) {
    FUZZ_CHECK(!st && st.error().message() == "stop here");
    return;
  }
  if (!st) return;
  FUZZ_CHECK_MSG(packets.size() >= 1 && packets.size() <= 64, "{} packets", packets.size());
  FUZZ_CHECK_EQ(batchBytes(packets), payload);

  auto size = zr::ipv4PlaintextSize(packets);
  FUZZ_CHECK(size);
  common::Bytes plain(*size);
  zr::writeIPv4Plaintext(packets, plain.data());
  if (packets.size() == 1) {
    FUZZ_CHECK_EQ(plain[0], std::uint8_t{0x02});
    FUZZ_CHECK_EQ(common::ByteView(plain).subspan(1), packets[0]);
  } else {
    FUZZ_CHECK_EQ(plain[0], std::uint8_t{0x03});
    FUZZ_CHECK_EQ(common::ByteView(plain).subspan(1), payload);
  }
}

// 2001:db8:1::2, which parseUnicastIPv6 takes as a tunnel address.
constexpr std::array<std::uint8_t, 16> kTunnelAddr = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0, 0,
                                                      0,    0,    0,    0,    0,    0,    0, 0x02};

void ipv6(fuzz::Input in) {
  const std::size_t limit = in.u16();
  const auto payload = in.rest();
  const zr::IPv6Tunnel tunnel(kTunnelAddr, 128);
  auto packets = zr::DecodeBatchPayload(&tunnel, payload, limit);
  FUZZ_CHECK(!zr::DecodeBatchPayload(nullptr, payload, limit));
  if (!packets) return;
  FUZZ_CHECK_MSG(packets->size() >= 1 && packets->size() <= zr::kIPv6BatchMaxPackets, "{} packets",
                 packets->size());
  std::vector<common::ByteView> views;
  for (const auto& p : *packets) {
    // Version 6, the payload length field, and our address as the destination.
    FUZZ_CHECK(p.size() >= 40 && p.size() <= limit);
    FUZZ_CHECK_EQ(p[0] >> 4, 6);
    FUZZ_CHECK_EQ(std::size_t{common::loadBigEndian16(p.data() + 4)}, p.size() - 40);
    FUZZ_CHECK_EQ(common::ByteView(p).subspan(24, 16), common::ByteView(kTunnelAddr));
    views.push_back(p);
  }
  FUZZ_CHECK_EQ(batchBytes(views), payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if ((in.byte() & 1) == 0) {
    ipv4(in);
  } else {
    ipv6(in);
  }
  return 0;
}
