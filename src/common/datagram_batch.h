// src/common/datagram_batch.h
// Many UDP datagrams per system call: recvmmsg into fixed slots, sendmmsg from one slab.
// Both are allocated once; the steady path allocates nothing. Linux only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace common {

// An IPv4 or IPv6 socket address as recvmmsg fills it in; empty (len 0) on a connected
// socket's sends.
struct PeerAddress {
  sockaddr_in6 addr{};  // large enough for sockaddr_in
  socklen_t len = 0;

  bool operator==(const PeerAddress& o) const;
};

class RecvBatch {
 public:
  explicit RecvBatch(std::size_t slots, std::size_t slotSize = 65536);

  // Receives what is queued without waiting: the number of datagrams (0 when none), or -1
  // with errno set. Datagrams larger than a slot come back cut (and are refused later).
  int receive(int fd);

  std::span<std::uint8_t> datagram(std::size_t i) {
    return {buf_.get() + i * slotSize_, msgs_[i].msg_len};
  }
  bool truncated(std::size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  PeerAddress from(std::size_t i) const;

 private:
  std::size_t slotSize_;
  // Not zeroed: a slot's pages are only touched when a datagram fills them.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_in6> names_;
};

class SendBatch {
 public:
  SendBatch(std::size_t slots, std::size_t slabSize);

  // Room for n bytes (at most the slab) in as many datagrams, flushing to fd first when
  // the slab or the slots are full. Write into it, then commit what was used.
  std::uint8_t* reserve(int fd, std::size_t n, std::size_t datagrams = 1);
  void commit(std::size_t n, const PeerAddress& to);
  // Commits n reserved bytes as datagrams of segment bytes each (the last may be shorter),
  // sent as one message with UDP segmentation offload where the kernel takes it: one trip
  // through the stack instead of one per datagram. n may be at most kMaxSegmentedBytes and
  // kMaxSegments datagrams, all reserved.
  void commitSegments(std::size_t n, std::size_t segment, const PeerAddress& to);
  // Commits n reserved bytes as the next datagram to `to`, joined to the message before
  // when it continues a run the kernel can cut back into the same datagrams: same address,
  // the bytes right behind it, no longer than the run's segment (a shorter one ends it).
  // Runs are only formed of datagrams up to kMaxRunSegment bytes, which fit one packet on
  // any path of 1500 bytes (IPv4 or IPv6): a larger segment is refused by the kernel.
  void commitRun(std::size_t n, const PeerAddress& to);
  static constexpr std::size_t kMaxRunSegment = 1452;
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65507;

  // Sends everything queued. A datagram the kernel refuses is dropped and counted; the
  // rest still go. fd < 0 drops them all (the socket is closed).
  void flush(int fd);
  bool empty() const { return count_ == 0; }
  // Messages queued (a segmented run counts once).
  std::size_t messages() const { return count_; }
  // The kernel refused a segmented message; every datagram goes on its own from then on.
  bool segmentationRefused() const { return noSegmentation_; }
  // System calls made by flush so far.
  std::uint64_t sendCalls() const { return sendCalls_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::vector<std::uint8_t> slab_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_in6> names_;
  std::vector<std::uint16_t> segments_;  // per message: the segment size, 0 = one datagram
  std::vector<std::array<std::uint8_t, 24>> controls_;
  void segment(std::size_t i, std::size_t size);
  std::size_t count_ = 0;
  std::size_t used_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t sendCalls_ = 0;
  bool noSegmentation_ = false;  // the kernel refused it once: datagrams one by one from then on
};

}  // namespace common
