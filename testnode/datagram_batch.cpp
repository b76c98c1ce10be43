// testnode/datagram_batch.cpp
#include "testnode/datagram_batch.h"

#include <cerrno>
#include <cstring>

namespace testnode {

// Moves datagrams in batches, with one system call for many packets. A receive batch gives each
// slot a fixed part of one buffer, and its results hold until the next receive. A send batch packs
// datagrams end to end in a slab: reserve yields room, the caller writes there, commit records the
// length and destination, and flush sends what has gathered. A reserve that finds too little room
// flushes first.
bool PeerAddress::operator==(const PeerAddress& o) const {
  return len == o.len && std::memcmp(&addr, &o.addr, len) == 0;
}

RecvBatch::RecvBatch(std::size_t slots, std::size_t slotSize)
    : slotSize_(slotSize), buf_(slots * slotSize), msgs_(slots), iovs_(slots), names_(slots) {
  for (std::size_t i = 0; i < slots; ++i) {
    iovs_[i] = {buf_.data() + i * slotSize, slotSize};
  }
}

int RecvBatch::receive(int fd) {
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    // The kernel overwrites the name length and flags of each header it fills, so all headers are
    // rebuilt before every call.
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
    // Zero means nothing was waiting; -1 is a real error, with errno still set.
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
    : slab_(slabSize), msgs_(slots), iovs_(slots), names_(slots) {}

std::uint8_t* SendBatch::reserve(int fd, std::size_t n) {
  if (count_ == msgs_.size() || slab_.size() - used_ < n) flush(fd);
  return slab_.data() + used_;
}

void SendBatch::commit(std::size_t n, const PeerAddress& to) {
  mmsghdr& m = msgs_[count_];
  m = {};
  iovs_[count_] = {slab_.data() + used_, n};
  std::memcpy(&names_[count_], &to.addr, to.len);
  m.msg_hdr.msg_iov = &iovs_[count_];
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_name = &names_[count_];
  m.msg_hdr.msg_namelen = to.len;
  // Only the committed bytes are used up: after reserving 1500 and committing 900, the next
  // datagram starts 900 further on.
  used_ += n;
  ++count_;
}

void SendBatch::flush(int fd) {
  std::size_t done = 0;
  while (fd >= 0 && done < count_) {
    const int n = ::sendmmsg(fd, msgs_.data() + done, unsigned(count_ - done), 0);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The first datagram of the rest failed on its own (an unreachable address, a
      // refused size): drop it and go on with the others.
      ++dropped_;
      ++done;
    }
  }
  if (fd < 0) dropped_ += count_;
  count_ = 0;
  used_ = 0;
}

}  // namespace testnode
