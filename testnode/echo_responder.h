// testnode/echo_responder.h
// The node's stand-in for the internet: answers the client's tunnel packets in process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "testnode/data_frames.h"

namespace testnode {

// The answer to one IPv4 packet from the client at `client`: an echo reply to an ICMP
// echo request, or the same UDP datagram sent back (addresses and ports swapped), with
// every checksum recomputed. Nothing for other packets, fragments, packets whose headers
// or checksums are wrong, or packets not from the client's tunnel address.
std::optional<Bytes> answerIPv4(ByteView packet, const std::array<std::uint8_t, 4>& client);

// The same for IPv6 (ICMPv6 echo and UDP, no extension headers).
std::optional<Bytes> answerIPv6(ByteView packet, const std::array<std::uint8_t, 16>& client);

// RFC 1071 sum of data folded into 16 bits, starting from a partial sum; not inverted.
std::uint32_t onesSum(ByteView data, std::uint32_t sum = 0);
std::uint16_t finishChecksum(std::uint32_t sum);

}  // namespace testnode
