// src/common/tun_offload.h
// Offloads on a Linux TUN descriptor: super-packets in, cut into packets; runs of TCP
// segments out, coalesced into super-packets. Only built on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/packet_offload.h"

namespace common {

// The TUNSETIFF flag that puts a vnet header before every packet.
short tunVnetFlag();

// What enableTunOffloads could turn on.
struct TunOffloads {
  bool tso = false;  // TCP over IPv4 and IPv6, with checksum offload
  bool uso = false;  // UDP segmentation (kernels from 6.2)
  std::string describe() const;
};

// On a descriptor opened with tunVnetFlag(): sets the header size and asks for checksum,
// TCP and (when the kernel knows it) UDP segmentation offload, falling back step by step.
// OSTRELL_TUN_OFFLOAD=off asks for none (one packet per read and write, for comparisons).
Result<TunOffloads> enableTunOffloads(int fd);

// Reads an offloading TUN: one read per super-packet, its segments into the caller's
// buffers, the rest kept for the next call.
class TunReader {
 public:
  explicit TunReader(int fd);
  // Fills bufs (each from `offset`) with packets of at most `mtu` bytes and their sizes;
  // never waits: 0 when the kernel's queue is empty.
  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset, std::size_t mtu);
  // Reads the kernel handed over that could not be cut (bad header, truncated).
  std::uint64_t malformed() const { return malformed_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  Segmenter seg_;
  std::uint64_t malformed_ = 0;
};

// What writeTunPackets did, added up over calls.
struct TunWriteStats {
  std::uint64_t refused = 0;       // packets the kernel refused as malformed, dropped
  std::uint64_t superPackets = 0;  // coalesced writes the kernel took
  std::uint64_t coalesced = 0;     // packets that went in them
};

// Writes packets to an offloading TUN in order, each coalescable run of TCP segments as
// one super-packet: one system call per super-packet or lone packet. A packet the kernel
// refuses as malformed (EINVAL) is dropped and counted; a refused super-packet is written
// again packet by packet. Other failures are errors. Without `coalesce` every packet is
// written alone.
Status writeTunPackets(int fd, std::span<const ByteView> packets, TunWriteStats& stats, bool coalesce = true);

}  // namespace common
