// src/common/datagram_batch.cpp
#include "common/datagram_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common {

// Moves UDP datagrams in batches with recvmmsg and sendmmsg. A sender reserves room in a shared
// slab, writes its bytes there and commits them to a peer; flush sends all that is queued and
// starts the slab over. Datagrams of one size for the same peer can share a message that the
// kernel splits. Since reserve may flush, the bytes of one reservation must be committed before
// the next.
bool PeerAddress::operator==(const PeerAddress& o) const {
  return len == o.len && std::memcmp(&addr, &o.addr, len) == 0;
}

RecvBatch::RecvBatch(std::size_t slots, std::size_t slotSize)
    : slotSize_(slotSize), buf_(new std::uint8_t[slots * slotSize]), msgs_(slots), iovs_(slots), names_(slots) {
  for (std::size_t i = 0; i < slots; ++i) {
    // Slot i owns its own stretch of the buffer: with 2048-byte slots, slot 3 starts at byte 6144.
    iovs_[i] = {buf_.get() + i * slotSize, slotSize};
  }
}

int RecvBatch::receive(int fd) {
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    // The kernel overwrites the address length and flags on each receive, so every header is set
    // up afresh.
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_.data(), unsigned(msgs_.size()), MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Nothing waiting is reported as 0; -1 is left for real errors, with errno still set.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

PeerAddress RecvBatch::from(std::size_t i) const {
  PeerAddress p;
  p.len = msgs_[i].msg_hdr.msg_namelen;
  std::memcpy(&p.addr, &names_[i], std::min<std::size_t>(p.len, sizeof p.addr));
  return p;
}

SendBatch::SendBatch(std::size_t slots, std::size_t slabSize)
    : slab_(slabSize), msgs_(slots), iovs_(slots), names_(slots), segments_(slots), controls_(slots) {
  static_assert(CMSG_SPACE(sizeof(std::uint16_t)) <= sizeof(controls_[0]));
}

std::uint8_t* SendBatch::reserve(int fd, std::size_t n, std::size_t datagrams) {
  // Flushes when either slots or bytes run short. n must not exceed the whole slab, because an
  // empty slab is the most that can be offered.
  if (count_ + datagrams > msgs_.size() || slab_.size() - used_ < n) flush(fd);
  return slab_.data() + used_;
}

void SendBatch::commit(std::size_t n, const PeerAddress& to) {
  mmsghdr& m = msgs_[count_];
  m = {};
  iovs_[count_] = {slab_.data() + used_, n};
  std::memcpy(&names_[count_], &to.addr, to.len);
  m.msg_hdr.msg_iov = &iovs_[count_];
  m.msg_hdr.msg_iovlen = 1;
  // Without an address the datagram goes to the peer the socket is connected to.
  m.msg_hdr.msg_name = to.len == 0 ? nullptr : &names_[count_];
  m.msg_hdr.msg_namelen = to.len;
  segments_[count_] = 0;
  used_ += n;
  ++count_;
}

void SendBatch::commitSegments(std::size_t n, std::size_t segment, const PeerAddress& to) {
  if (n <= segment || noSegmentation_) {
    // One by one: the bytes are in place, each datagram takes a slot (reserved with them).
    for (std::size_t off = 0; off < n; off += segment) commit(std::min(segment, n - off), to);
    return;
  }
  commit(n, to);
  this->segment(count_ - 1, segment);
}

void SendBatch::commitRun(std::size_t n, const PeerAddress& to) {
  if (count_ > 0 && !noSegmentation_) {
    const std::size_t i = count_ - 1;
    iovec& v = iovs_[i];
    const std::size_t seg = segments_[i] != 0 ? segments_[i] : v.iov_len;
    // Only the last segment may be short, so a short one closes the run: with 1200-byte segments,
    // 2400 bytes can still grow but 3000 cannot.
    const bool open = v.iov_len % seg == 0 && v.iov_len / seg < kMaxSegments;
    const mmsghdr& m = msgs_[i];
    const bool sameTo = m.msg_hdr.msg_namelen == to.len &&
                        (to.len == 0 || std::memcmp(&names_[i], &to.addr, to.len) == 0);
    // The new bytes must also follow directly in the slab, as one iovec covers the whole run.
    if (open && sameTo && n > 0 && n <= seg && seg <= kMaxRunSegment && v.iov_len + n <= kMaxSegmentedBytes &&
        static_cast<std::uint8_t*>(v.iov_base) + v.iov_len == slab_.data() + used_) {
      v.iov_len += n;
      used_ += n;
      // The first datagram added turns a plain message into a segmented one; later ones only
      // lengthen it.
      if (segments_[i] == 0) segment(i, seg);
      return;
    }
  }
  commit(n, to);
}

void SendBatch::segment(std::size_t i, std::size_t size) {
  segments_[i] = std::uint16_t(size);
  mmsghdr& m = msgs_[i];
  m.msg_hdr.msg_control = controls_[i].data();
  m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t v = std::uint16_t(size);
  // Copied bytewise, since the control data need not be aligned for a direct store.
  std::memcpy(CMSG_DATA(c), &v, sizeof v);
}

void SendBatch::flush(int fd) {
  std::size_t done = 0;
  while (fd >= 0 && done < count_) {
    const int n = ::sendmmsg(fd, msgs_.data() + done, unsigned(count_ - done), 0);
    ++sendCalls_;
    if (n > 0) {
      // The kernel may take only part of the batch; the next call starts at the first message not
      // yet sent.
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && segments_[done] != 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // No segmentation offload on this path: send this message's datagrams one by one.
      noSegmentation_ = true;
      const std::size_t seg = segments_[done];
      auto* base = static_cast<std::uint8_t*>(iovs_[done].iov_base);
      for (std::size_t off = 0; off < iovs_[done].iov_len; off += seg) {
        const std::size_t len = std::min(seg, iovs_[done].iov_len - off);
        ++sendCalls_;
        if (::sendto(fd, base + off, len, 0, static_cast<sockaddr*>(msgs_[done].msg_hdr.msg_name),
                     msgs_[done].msg_hdr.msg_namelen) < 0) {
          ++dropped_;
        }
      }
      ++done;
    } else {
      // The first datagram of the rest failed on its own (an unreachable address, a
      // refused size): drop it and go on with the others.
      ++dropped_;
      // Stepping past the failed message also keeps the loop from trying it forever.
      ++done;
    }
  }
  // With a negative descriptor nothing is sent, and the queued messages count as dropped.
  if (fd < 0) dropped_ += count_;
  count_ = 0;
  used_ = 0;
}

}  // namespace common
