// src/common/packet_offload.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace common {

// The header a TUN opened for offloads puts before every packet (struct virtio_net_hdr,
// in the host's byte order: little-endian on every machine we build for).
struct VnetHeader {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoUdp = 3;  // IP fragmentation; never enabled
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  static VnetHeader load(const std::uint8_t* p);
  void store(std::uint8_t* p) const;
};

// The one's complement sum of data as 16-bit big-endian words (a trailing odd byte is the
// high half of a word), added to `initial` and folded to 16 bits; not inverted.
std::uint16_t onesSum(ByteView data, std::uint32_t initial = 0);
// The TCP/UDP pseudo-header sum of an IPv4 or IPv6 packet's addresses, the protocol and
// the transport length, folded; not inverted.
std::uint16_t pseudoHeaderSum(ByteView ip, std::uint8_t protocol, std::uint32_t l4Length);

// Cuts one packet read from an offloading TUN into packets of at most `mtu` bytes with
// complete checksums, as the kernel's own segmentation would: IPv4 ids counted up, TCP
// sequence numbers advanced, FIN and PSH only on the last segment, CWR only on the first,
// every UDP datagram its own header. A packet without segmentation only gets its checksum
// completed when the header asks for it.
class Segmenter {
 public:
  // Takes the packet (modified in place, kept until the last segment is out). A packet
  // that cannot be cut or checksummed as its header says is an error.
  Status start(const VnetHeader& h, std::span<std::uint8_t> pkt, std::size_t mtu);
  bool more() const { return index_ < count_; }
  // Packets still to come.
  std::size_t remaining() const;
  // Writes the next packet into out and returns its length; 0 when nothing is left or out
  // is too small for it (that packet is then skipped).
  std::size_t next(std::span<std::uint8_t> out);

 private:
  std::span<std::uint8_t> pkt_;
  std::size_t count_ = 0;     // packets this one makes
  std::size_t offset_ = 0;    // of the next payload byte in pkt_
  std::size_t hdrLen_ = 0;    // IP and transport headers
  std::size_t l4_ = 0;        // transport header offset
  std::size_t segSize_ = 0;   // payload bytes per segment; 0: the packet goes as it is
  std::size_t index_ = 0;     // of the next segment
  bool v6_ = false;
  bool udp_ = false;
  std::uint16_t ipId_ = 0;
  std::uint32_t seq_ = 0;
  std::uint16_t tcpFlags_ = 0;   // doff and flags word of the original
  std::uint32_t ipBase_ = 0;     // IPv4 header sum without length, id and checksum
  std::uint32_t l4Base_ = 0;     // pseudo header without length, transport header without
                                 // length, sequence, flags and checksum
};

// The most a run of coalesced TCP segments may hold: IP and TCP headers, then payloads.
inline constexpr std::size_t kMaxSuperPacket = 65535;
// Room for the vnet header and the largest IP and TCP headers of a coalesced run.
inline constexpr std::size_t kMaxSuperHead = VnetHeader::kSize + 60 + 60;
inline constexpr std::size_t kMaxCoalesced = 64;

// How many packets from the front of `packets` one write to an offloading TUN can carry:
// consecutive TCP segments of one flow with in-order sequence numbers, the same flags,
// options, TTL or hop limit and ToS or traffic class, ids counted up (IPv4), equal payload
// sizes but for a shorter last one, valid checksums, no SYN/RST/URG/CWR and PSH or FIN only
// on the last. 1 when the first packet goes alone.
std::size_t coalescableRun(std::span<const ByteView> packets);

// For a run of n > 1 packets that coalescableRun accepted: writes the vnet header and the
// first packet's headers rewritten for the whole run into head (kMaxSuperHead bytes) and
// returns their length (0 for anything else); each packet's payload from `payloadOffset` on
// follows in order.
std::size_t superPacketHead(std::span<const ByteView> run, std::uint8_t* head, std::size_t& payloadOffset);

}  // namespace common
