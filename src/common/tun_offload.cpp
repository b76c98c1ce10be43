// src/common/tun_offload.cpp
#include "common/tun_offload.h"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace common {
namespace {

// Newer than the C library's headers.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;
// A super-packet is at most 64 KiB; a read that fills the buffer was cut short.
constexpr std::size_t kReadRoom = VnetHeader::kSize + 2 * 65536;

Error sysError(std::string_view what, int err = errno) { return Errorf("{}: {}", what, std::strerror(err)); }

// One write; false with errno when the kernel refused it.
bool writeOnce(int fd, const iovec* iov, int count) {
  ssize_t r;
  do {
    r = ::writev(fd, iov, count);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

const std::uint8_t kPlainHeader[VnetHeader::kSize] = {};

}  // namespace

short tunVnetFlag() { return IFF_VNET_HDR; }

std::string TunOffloads::describe() const {
  if (!tso) return "no offloads";
  return uso ? "TSO, USO and checksum offload" : "TSO and checksum offload";
}

Result<TunOffloads> enableTunOffloads(int fd) {
  int size = int(VnetHeader::kSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return sysError("tun: set vnet header size");
  if (const char* v = std::getenv("OSTRELL_TUN_OFFLOAD"); v && std::string_view(v) == "off") {
    if (::ioctl(fd, TUNSETOFFLOAD, 0u) < 0) return sysError("tun: set offloads");
    return TunOffloads{};
  }
  const unsigned tso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  TunOffloads got;
  unsigned flags = tso | kTunUso4 | kTunUso6;
  if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
    got.tso = got.uso = true;
    return got;
  }
  flags = tso;
  if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
    got.tso = true;
    return got;
  }
  // Still works, one packet per read, with the header in front.
  if (::ioctl(fd, TUNSETOFFLOAD, 0u) < 0) return sysError("tun: set offloads");
  return got;
}

TunReader::TunReader(int fd) : fd_(fd), buf_(kReadRoom) {}

Result<std::size_t> TunReader::read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::size_t offset, std::size_t mtu) {
  const std::size_t limit = std::min(bufs.size(), sizes.size());
  std::size_t n = 0;
  for (;;) {
    while (n < limit && seg_.more()) {
      auto buf = bufs[n];
      if (buf.size() <= offset) return Error("tun: read buffer smaller than the offset");
      if (const std::size_t len = seg_.next(buf.subspan(offset)); len > 0) sizes[n++] = len;
    }
    if (n == limit) return n;
    const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || n > 0) return n;  // an error comes back on the next call
      return sysError("tun: read");
    }
    const std::size_t got = std::size_t(r);
    if (got <= VnetHeader::kSize || got == buf_.size()) {
      ++malformed_;
      continue;
    }
    const VnetHeader h = VnetHeader::load(buf_.data());
    if (!seg_.start(h, std::span(buf_).subspan(VnetHeader::kSize, got - VnetHeader::kSize), mtu)) ++malformed_;
  }
}

Status writeTunPackets(int fd, std::span<const ByteView> packets, TunWriteStats& stats, bool coalesce) {
  std::array<iovec, kMaxCoalesced + 1> iov;
  std::array<std::uint8_t, kMaxSuperHead> head;
  const auto lone = [&](ByteView p) -> Status {
    iov[0] = {const_cast<std::uint8_t*>(kPlainHeader), VnetHeader::kSize};
    iov[1] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    if (writeOnce(fd, iov.data(), 2)) return {};
    // The kernel refuses a packet of no IP version it knows with EINVAL; the device is
    // fine, so the packet is dropped as a stack would drop it.
    if (errno != EINVAL) return sysError("tun: write");
    ++stats.refused;
    return {};
  };
  std::size_t i = 0;
  while (i < packets.size()) {
    std::size_t run = coalesce ? coalescableRun(packets.subspan(i)) : 1;
    std::size_t from = 0;
    const std::size_t headLen = run > 1 ? superPacketHead(packets.subspan(i, run), head.data(), from) : 0;
    if (headLen == 0) run = 1;
    if (run <= 1) {
      if (!packets[i].empty())
        if (auto st = lone(packets[i]); !st) return st;
      ++i;
      continue;
    }
    iov[0] = {head.data(), headLen};
    for (std::size_t k = 0; k < run; ++k) {
      const ByteView p = packets[i + k];
      iov[k + 1] = {const_cast<std::uint8_t*>(p.data() + from), p.size() - from};
    }
    if (writeOnce(fd, iov.data(), int(run + 1))) {
      ++stats.superPackets;
      stats.coalesced += run;
    } else {
      if (errno != EINVAL) return sysError("tun: write");
      for (std::size_t k = 0; k < run; ++k)
        if (auto st = lone(packets[i + k]); !st) return st;
    }
    i += run;
  }
  return {};
}

}  // namespace common
