// src/client/torrent.h
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace client {

// BitTorrent recognition for the bypass: the destination and the reason, or nothing.
struct TorrentMatch {
  std::string destination;
  std::string reason;
};

// Whether an outbound IPv4 packet is BitTorrent traffic to send around the tunnel. Only
// whole, unfragmented packets to a global unicast address are considered, and only their
// bytes up to the IP total length. Runs for every outbound packet: the result's strings are
// its only allocation.
std::optional<TorrentMatch> torrentBypassMatchFromIPv4(std::span<const std::uint8_t> packet);

// The TCP and UDP tests on a transport segment (its header onwards, cut at the IP total
// length): the reason text, or nothing.
std::optional<std::string_view> torrentBypassTCP(std::span<const std::uint8_t> segment);
std::optional<std::string_view> torrentBypassUDP(std::span<const std::uint8_t> datagram);

// A bencoded dictionary with a transaction key and a query, response or error type.
bool hasDHTBencode(std::span<const std::uint8_t> payload);

}  // namespace client
