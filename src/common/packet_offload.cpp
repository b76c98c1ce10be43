// src/common/packet_offload.cpp
#include "common/packet_offload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

namespace common {
namespace {

// Converts between ordinary packets and the oversized ones an offloading TUN exchanges, in both
// directions. For a packet read from the TUN, Segmenter::start checks the header and sums what all
// segments have in common; each call of next then copies out one segment and adds only what
// differs. For packets to be written, coalescableRun counts how many from the front can be merged,
// and superPacketHead builds one head for exactly that run, leaving the payloads where they are.
// All checksums rest on onesSum, whose partial sums can be added in any order and folded later.
constexpr std::uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20, kCwr = 0x80;
constexpr std::uint8_t kTcp = 6, kUdp = 17;

// Adds the carries back into the low 16 bits until none are left: 0x1fffe becomes 0xfffe + 1 =
// 0xffff.
std::uint32_t fold(std::uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

std::uint16_t load16(const std::uint8_t* p) { return loadBigEndian16(p); }
void store16(std::uint8_t* p, std::uint32_t v) { storeBigEndian16(p, static_cast<std::uint16_t>(v)); }

// The layout of a TCP packet that may join a coalesced run.
struct TcpView {
  bool v6 = false;
  std::size_t l4 = 0;
  // IP and TCP headers together, so also the offset of the payload.
  std::size_t hdrLen = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint16_t flags = 0;  // the low byte of the doff/flags word and the NS bit
};

std::optional<TcpView> tcpView(ByteView p) {
  // 40 bytes is the smallest IPv4 plus TCP header and also the fixed IPv6 header, so the fixed
  // offsets read below are inside the packet.
  if (p.size() < 40) return std::nullopt;
  TcpView v;
  const int version = p[0] >> 4;
  if (version == 4) {
    // The 0x3fff mask takes in the more-fragments bit and the fragment offset but not
    // don't-fragment, so packets with DF set still qualify.
    v.l4 = std::size_t(p[0] & 15) * 4;
    // Fragments and packets whose length field disagrees with what arrived stay alone.
    if (v.l4 < 20 || load16(p.data() + 2) != p.size() || p[9] != kTcp || (load16(p.data() + 6) & 0x3fff) != 0)
      return std::nullopt;
  } else if (version == 6) {
    // Extension headers are rare on bulk flows; such packets are written as they are.
    if (std::size_t(load16(p.data() + 4)) + 40 != p.size() || p[6] != kTcp) return std::nullopt;
    v.l4 = 40;
    v.v6 = true;
  } else {
    return std::nullopt;
  }
  // For IPv6, or IPv4 with options, the first size check does not reach the end of the TCP header;
  // its fixed 20 bytes must be there before the data offset is read.
  if (v.l4 + 20 > p.size()) return std::nullopt;
  const std::size_t doff = std::size_t(p[v.l4 + 12] >> 4) * 4;
  v.hdrLen = v.l4 + doff;
  if (doff < 20 || v.hdrLen > p.size()) return std::nullopt;
  v.payload = p.size() - v.hdrLen;
  v.seq = loadBigEndian32(p.data() + v.l4 + 4);
  v.flags = load16(p.data() + v.l4 + 12) & 0x01ff;
  return v;
}

bool tcpChecksumValid(ByteView p, const TcpView& v) {
  // Data summed together with its own correct checksum gives all ones. This has to be checked
  // before merging, because superPacketHead writes a new checksum field for the whole run and a
  // damaged payload would no longer be noticed.
  return onesSum(p.subspan(v.l4), pseudoHeaderSum(p, kTcp, std::uint32_t(p.size() - v.l4))) == 0xffff;
}

bool sameBytes(ByteView a, ByteView b, std::size_t from, std::size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Whether b may follow a run that starts with a (and whose last packet is prev) in one
// super-packet: everything but the length, id, sequence number, checksum and the closing
// flags must be what the first packet has.
bool follows(ByteView a, const TcpView& va, ByteView b, const TcpView& vb, const TcpView& prev, std::size_t n) {
  // The first payload becomes the segment size of the run, so no later one may be larger. A
  // shorter one is let in here, and coalescableRun ends the run after it.
  if (vb.v6 != va.v6 || vb.l4 != va.l4 || vb.hdrLen != va.hdrLen || vb.payload == 0 || vb.payload > va.payload)
    return false;
  if (va.v6) {
    // Bytes 0 to 3 are version, traffic class and flow label, byte 7 is the hop limit and the
    // addresses fill 8 to 39. The length differs legitimately, and tcpView has already checked the
    // next header.
    if (!sameBytes(a, b, 0, 4) || a[7] != b[7] || !sameBytes(a, b, 8, 40)) return false;
  } else {
    const bool df = (a[6] & 0x40) != 0;
    if (a[1] != b[1] || a[8] != b[8] || (b[6] & 0x40) != (a[6] & 0x40) || !sameBytes(a, b, 12, va.l4)) return false;
    const std::uint16_t id = load16(b.data() + 4);
    const std::uint16_t first = load16(a.data() + 4);
    // Ids count up from the first and wrap at 16 bits: after a first id of 0xffff, the packet at n
    // = 1 needs 0. With DF set, an id that stays the same is accepted too.
    if (id != std::uint16_t(first + n) && !(df && id == first)) return false;
  }
  const std::size_t t = va.l4;
  // Ports, acknowledgement, window and urgent pointer; then the options.
  if (!sameBytes(a, b, t, t + 4) || !sameBytes(a, b, t + 8, t + 12) || !sameBytes(a, b, t + 14, t + 16) ||
      !sameBytes(a, b, t + 18, va.hdrLen))
    return false;
  // Unsigned arithmetic carries a run across the sequence wrap: 0xfffffc00 plus 1024 bytes expects
  // 0.
  if (vb.seq != prev.seq + std::uint32_t(prev.payload)) return false;
  // PSH and FIN are masked on b alone, since coalescableRun refuses a first packet that has
  // either. Any other flag that differs, CWR included, ends the run.
  if ((vb.flags & ~(kPsh | kFin)) != va.flags) return false;
  return tcpChecksumValid(b, vb);
}

}  // namespace

VnetHeader VnetHeader::load(const std::uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  // Copied bytewise because p need not be aligned for 16-bit reads; the fields stay in host byte
  // order.
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void VnetHeader::store(std::uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  std::memcpy(p + 2, &hdrLen, 2);
  std::memcpy(p + 4, &gsoSize, 2);
  std::memcpy(p + 6, &csumStart, 2);
  std::memcpy(p + 8, &csumOffset, 2);
}

std::uint16_t onesSum(ByteView data, std::uint32_t initial) {
  // Sums native words and swaps once at the end: the one's complement sum does not care
  // about byte order beyond that (RFC 1071).
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Each round adds less than 2^33, so the 64-bit accumulator keeps every carry for 2^31 rounds
    // and folding can wait until the end.
    acc += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    std::uint16_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // The swap below moves this byte to the high half: a last byte 0x12 is added as 0x0012 and
      // ends up counting as 0x1200.
      w = *p;
    } else {
      w = std::uint16_t(*p << 8);
    }
    acc += w;
  }
  std::uint32_t s = fold(acc);
  if constexpr (std::endian::native == std::endian::little) s = ((s & 0xff) << 8) | (s >> 8);
  // initial is already a sum of big-endian values, so it may only join after the swap.
  return static_cast<std::uint16_t>(fold(std::uint64_t(s) + initial));
}

std::uint16_t pseudoHeaderSum(ByteView ip, std::uint8_t protocol, std::uint32_t l4Length) {
  const bool v6 = (ip[0] >> 4) == 6;
  const ByteView addrs = v6 ? ip.subspan(8, 32) : ip.subspan(12, 8);
  // The length is added as two 16-bit halves so that a 32-bit one fits. The packet must reach the
  // end of its addresses, 20 bytes for IPv4 and 40 for IPv6; this is not checked here.
  return onesSum(addrs, protocol + (l4Length >> 16) + (l4Length & 0xffff));
}

Status Segmenter::start(const VnetHeader& h, std::span<std::uint8_t> pkt, std::size_t mtu) {
  pkt_ = pkt;
  // Cleared first and set again only once all checks have passed, so after an error more() is
  // false and next returns 0.
  index_ = count_ = 0;
  segSize_ = 0;
  if (pkt.empty()) return Error("tun: empty packet");
  const std::uint8_t type = h.gsoType & ~VnetHeader::kGsoEcn;
  if (type == VnetHeader::kGsoNone) {
    if (h.flags & VnetHeader::kNeedsCsum) {
      const std::size_t field = std::size_t(h.csumStart) + h.csumOffset;
      // This also keeps csumStart inside the packet, which the subspan below relies on.
      if (field + 2 > pkt.size()) return Error("tun: checksum field outside the packet");
      // The field holds the pseudo-header sum already; the sum from csum_start covers it.
      std::uint16_t c = static_cast<std::uint16_t>(~onesSum(ByteView(pkt).subspan(h.csumStart)));
      if (c == 0 && h.csumOffset == 6) c = 0xffff;  // UDP: zero would mean "no checksum"
      store16(pkt.data() + field, c);
    }
    count_ = 1;
    return {};
  }
  if (type != VnetHeader::kGsoTcpV4 && type != VnetHeader::kGsoTcpV6 && type != VnetHeader::kGsoUdpL4)
    return Errorf("tun: unknown segmentation type {}", type);
  const int version = pkt[0] >> 4;
  if ((type == VnetHeader::kGsoTcpV4 && version != 4) || (type == VnetHeader::kGsoTcpV6 && version != 6) ||
      (version != 4 && version != 6))
    return Errorf("tun: segmentation type {} on an IPv{} packet", type, version);
  v6_ = version == 6;
  udp_ = type == VnetHeader::kGsoUdpL4;
  // The checksum starts at the transport header, so csumStart gives its offset. In IPv4 it must
  // equal the header length; in IPv6 it may lie beyond 40 when extension headers come first, and
  // the next-header byte is then not compared.
  l4_ = h.csumStart;
  if (!v6_) {
    const std::size_t ihl = std::size_t(pkt[0] & 15) * 4;
    if (ihl < 20 || l4_ != ihl || pkt.size() < ihl || pkt[9] != (udp_ ? kUdp : kTcp))
      return Error("tun: segmentation header does not match the IPv4 packet");
  } else if (l4_ < 40 || (l4_ == 40 && pkt.size() > 6 && pkt[6] != (udp_ ? kUdp : kTcp))) {
    return Error("tun: segmentation header does not match the IPv6 packet");
  }
  std::size_t thl = 8;
  if (!udp_) {
    if (l4_ + 20 > pkt.size()) return Error("tun: TCP header outside the packet");
    thl = std::size_t(pkt[l4_ + 12] >> 4) * 4;
    if (thl < 20) return Error("tun: bad TCP header length");
  }
  hdrLen_ = l4_ + thl;
  if (hdrLen_ > pkt.size()) return Error("tun: transport header outside the packet");
  if (h.gsoSize == 0) return Error("tun: segment size 0");
  segSize_ = h.gsoSize;
  // Shrinks segments that would exceed the MTU: with 40 header bytes, a size of 1460 and an MTU of
  // 1280, each segment carries 1240.
  if (mtu > hdrLen_ && hdrLen_ + segSize_ > mtu) segSize_ = mtu - hdrLen_;
  const std::size_t payload = pkt.size() - hdrLen_;
  // Rounds up: 3000 payload bytes at 1240 make three segments, the last with 520. A packet of
  // headers alone still makes one.
  count_ = std::max<std::size_t>(1, (payload + segSize_ - 1) / segSize_);
  offset_ = hdrLen_;

  // Scratch copy in which the fields that vary are zeroed before summing. 60 bytes hold either
  // header, as both lengths are a 4-bit count of 4-byte words.
  std::array<std::uint8_t, 60> tmp{};
  if (!v6_) {
    std::memcpy(tmp.data(), pkt.data(), l4_);
    std::memset(tmp.data() + 2, 0, 4);  // total length, id
    std::memset(tmp.data() + 10, 0, 2);
    ipBase_ = onesSum(ByteView(tmp.data(), l4_));
    ipId_ = load16(pkt.data() + 4);
  }
  // Length 0 here, because next adds the length of each segment.
  std::uint32_t base = pseudoHeaderSum(pkt, udp_ ? kUdp : kTcp, 0);
  std::memcpy(tmp.data(), pkt.data() + l4_, thl);
  if (udp_) {
    std::memset(tmp.data() + 4, 0, 4);  // length, checksum
  } else {
    seq_ = loadBigEndian32(pkt.data() + l4_ + 4);
    tcpFlags_ = load16(pkt.data() + l4_ + 12);
    std::memset(tmp.data() + 4, 0, 4);
    std::memset(tmp.data() + 12, 0, 2);
    std::memset(tmp.data() + 16, 0, 2);
  }
  l4Base_ = onesSum(ByteView(tmp.data(), thl), base);
  return {};
}

std::size_t Segmenter::remaining() const { return count_ - index_; }

std::size_t Segmenter::next(std::span<std::uint8_t> out) {
  if (index_ >= count_) return 0;
  if (segSize_ == 0) {
    ++index_;
    if (out.size() < pkt_.size()) return 0;
    std::memcpy(out.data(), pkt_.data(), pkt_.size());
    return pkt_.size();
  }
  const std::size_t payload = std::min(segSize_, pkt_.size() - offset_);
  const std::size_t len = hdrLen_ + payload;
  const bool first = index_ == 0;
  const bool last = index_ + 1 == count_;
  // Index and offset move on before the size check, so skipping a segment that does not fit leaves
  // the ids and sequence numbers of the later ones right.
  const std::size_t i = index_++;
  const std::size_t from = offset_;
  offset_ += payload;
  if (out.size() < len) return 0;
  std::uint8_t* o = out.data();
  std::memcpy(o, pkt_.data(), hdrLen_);
  std::memcpy(o + hdrLen_, pkt_.data() + from, payload);
  if (!v6_) {
    const std::uint16_t id = static_cast<std::uint16_t>(ipId_ + i);
    store16(o + 2, std::uint32_t(len));
    store16(o + 4, id);
    store16(o + 10, ~fold(std::uint64_t(ipBase_) + len + id));
  } else {
    // The IPv6 length leaves out the fixed 40-byte header but counts extension headers.
    store16(o + 4, std::uint32_t(len - 40));
  }
  const std::uint32_t l4len = std::uint32_t(len - l4_);
  std::uint64_t sum = std::uint64_t(l4Base_) + l4len;
  std::size_t field;
  if (udp_) {
    store16(o + l4_ + 4, l4len);
    // The UDP length counts twice, once in the pseudo-header and once in the header's own length
    // field.
    sum += l4len;
    field = l4_ + 6;
  } else {
    // All earlier segments are full, so at 1240 bytes the third (i = 2) starts at seq_ + 2480.
    const std::uint32_t seq = seq_ + std::uint32_t(i * segSize_);
    std::uint16_t flags = tcpFlags_;
    if (!last) flags &= std::uint16_t(~(kFin | kPsh));
    if (!first) flags &= std::uint16_t(~kCwr);
    storeBigEndian32(o + l4_ + 4, seq);
    store16(o + l4_ + 12, flags);
    sum += (seq >> 16) + (seq & 0xffff) + flags;
    field = l4_ + 16;
  }
  // Only the payload is summed afresh; the headers enter through the folded sum.
  std::uint16_t c = static_cast<std::uint16_t>(~onesSum(ByteView(o + hdrLen_, payload), fold(sum)));
  if (udp_ && c == 0) c = 0xffff;
  store16(o + field, c);
  return len;
}

std::size_t coalescableRun(std::span<const ByteView> packets) {
  if (packets.size() < 2) return packets.size();
  const ByteView a = packets[0];
  const auto va = tcpView(a);
  if (!va || va->payload == 0 || (va->flags & (kSyn | kRst | kUrg | kCwr | kPsh | kFin)) || !tcpChecksumValid(a, *va))
    return 1;
  std::size_t total = a.size();
  TcpView prev = *va;
  std::size_t n = 1;
  while (n < packets.size() && n < kMaxCoalesced) {
    const ByteView b = packets[n];
    const auto vb = tcpView(b);
    if (!vb || total + vb->payload > kMaxSuperPacket || !follows(a, *va, b, *vb, prev, n)) break;
    total += vb->payload;
    ++n;
    // The closing packet is counted before the loop ends. Nothing may follow a short payload,
    // since the run is cut at multiples of the first size: payloads of 1400, 1400, 600 and 1400
    // give a run of 3.
    if ((vb->flags & (kPsh | kFin)) || vb->payload < va->payload) break;
    prev = *vb;
  }
  return n;
}

std::size_t superPacketHead(std::span<const ByteView> run, std::uint8_t* head, std::size_t& payloadOffset) {
  const ByteView a = run.front();
  const auto va = tcpView(a);
  const auto vz = tcpView(run.back());
  if (!va || !vz || run.size() < 2) return 0;
  std::size_t total = a.size();
  // Every packet in the run has the same header length as the first, so the first packet's value
  // serves for all.
  for (std::size_t k = 1; k < run.size(); ++k) total += run[k].size() - va->hdrLen;
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = va->v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
  h.hdrLen = static_cast<std::uint16_t>(va->hdrLen);
  h.gsoSize = static_cast<std::uint16_t>(va->payload);
  h.csumStart = static_cast<std::uint16_t>(va->l4);
  h.csumOffset = 16;
  h.store(head);
  std::uint8_t* o = head + VnetHeader::kSize;
  std::memcpy(o, a.data(), va->hdrLen);
  if (va->v6) {
    store16(o + 4, std::uint32_t(total - 40));
  } else {
    store16(o + 2, std::uint32_t(total));
    // The copied header still holds the first packet's checksum, which must be zero while the new
    // one is summed.
    store16(o + 10, 0);
    store16(o + 10, std::uint16_t(~onesSum(ByteView(o, va->l4))));
  }
  // The first packet carries neither PSH nor FIN, so the last one's are put into the shared
  // header.
  o[va->l4 + 13] = std::uint8_t(o[va->l4 + 13] | (vz->flags & (kPsh | kFin)));
  // A partial checksum: the kernel completes it from csum_start, as for its own packets.
  store16(o + va->l4 + 16, pseudoHeaderSum(ByteView(o, va->hdrLen), kTcp, std::uint32_t(total - va->l4)));
  payloadOffset = va->hdrLen;
  return VnetHeader::kSize + va->hdrLen;
}

}  // namespace common
