// testnode/udp_node.cpp
#include "testnode/udp_node.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/crypto.h"
#include "common/random.h"
#include "testnode/data_frames.h"
#include "testnode/datagram_batch.h"
#include "testnode/echo_responder.h"
#include "testnode/tcp_listener.h"

namespace testnode {

namespace {

constexpr std::uint8_t kPing = 0x01, kPong = 0x81;
constexpr std::uint8_t kIPv4 = 0x02, kIPv4Batch = 0x03, kIPv6 = 0x04, kIPv6Batch = 0x05;
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kIPv4BatchMax = 64;
constexpr std::size_t kIPv6BatchMax = 128;
constexpr std::size_t kReplayHistory = 8;
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kRecvSlots = 64;   // datagrams per recvmmsg
constexpr std::size_t kTunSlots = 64;    // packets drained from the TUN per round
constexpr std::size_t kTunSlotSize = 65536;
constexpr std::size_t kSendSlots = 256;  // datagrams per sendmmsg
constexpr std::size_t kSendSlab = 2 << 20;

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// Calls fn with each packet of a batch payload (count, then length-prefixed packets);
// calls it for none and returns false when the layout is broken anywhere.
template <typename Fn>
bool forEachBatchPacket(ByteView b, Fn&& fn) {
  if (b.size() < 2) return false;
  const std::size_t count = (std::size_t(b[0]) << 8) | b[1];
  if (count == 0) return false;
  std::size_t off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - off < 2) return false;
    const std::size_t len = (std::size_t(b[off]) << 8) | b[off + 1];
    off += 2;
    if (len == 0 || len > b.size() - off) return false;
    off += len;
  }
  if (off != b.size()) return false;
  off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = (std::size_t(b[off]) << 8) | b[off + 1];
    fn(b.subspan(off + 2, len));
    off += 2 + len;
  }
  return true;
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  (void)common::randomFill(b);
  return b;
}

// An IPv6 address as a map key.
struct V6Key {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const V6Key&) const = default;
};
struct V6Hash {
  std::size_t operator()(const V6Key& k) const { return std::hash<std::uint64_t>()(k.hi ^ (k.lo * 31)); }
};
V6Key v6Key(const std::uint8_t* p) {
  V6Key k;
  std::memcpy(&k.hi, p, 8);
  std::memcpy(&k.lo, p + 8, 8);
  return k;
}

// A thread's outgoing datagrams and the buffer its frames are sealed in.
struct Outbox {
  SendBatch batch{kSendSlots, kSendSlab};
  Bytes frame = Bytes(kDataHeaderSize + kMaxSuperframe + kDataTagSize);
  std::vector<ByteView> views;  // reused for the packets of one frame
  int fd = -1;

  std::uint8_t* plain() { return frame.data() + kDataHeaderSize; }
  void datagram(ByteView d, const PeerAddress& to) {
    std::uint8_t* p = batch.reserve(fd, d.size());
    std::memcpy(p, d.data(), d.size());
    batch.commit(d.size(), to);
  }
};

}  // namespace

struct Live {
  Live(DataSession c, common::Aead rx, common::Aead tx)
      : cfg(std::move(c)), rxAead(std::move(rx)), txAead(std::move(tx)) {}

  // The next outbound sequence: never 0, never the superframe magic.
  std::uint32_t takeSeq() {
    for (;;) {
      const std::uint32_t v = nextSeq.fetch_add(1, std::memory_order_relaxed);
      if (v != 0 && v != kSuperframeMagic) return v;
    }
  }

  DataSession cfg;
  common::Aead rxAead;  // the receiving thread's: opens frames and seals its answers
  common::Aead txAead;  // the forwarding thread's: seals what the TUN hands over
  // Touched by the receiving thread only.
  NodeReplayWindow window;
  PeerAddress seen;  // where the last frame came from
  // Guarded by UdpNode::Impl::mu: the client's latest address, and whether this session
  // gets the TUN's packets for its tunnel addresses.
  PeerAddress peer;
  std::atomic<bool> routed{false};

  std::atomic<std::uint32_t> nextSeq{1};
  std::atomic<std::uint32_t> nextSuperframe{1};
  std::mutex historyMu;
  std::deque<Bytes> history;  // the last real frames, for the replay fault
  // Read by tests.
  std::atomic<std::uint64_t> opened{0}, rejected{0}, replayed{0}, pingsAnswered{0},
      packetsAnswered{0}, packetsDropped{0}, packetsForwarded{0}, packetsReturned{0}, framesSent{0},
      fragmentsSent{0};
};

struct UdpNode::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
  bool forwarding() const { return tunFd >= 0; }
  common::Status openSocket();
  void rxLoop();
  void tunLoop();
  void onDatagram(std::span<std::uint8_t> d, const PeerAddress& from, Outbox& out, Live*& cache);
  void notePeer(Live& s, const PeerAddress& from);
  void takeRoute(Live& s);
  void onPlaintext(Live& s, std::span<std::uint8_t> plain, const PeerAddress& from, Outbox& out);
  void forwardPackets(Live& s, bool v6, std::span<const ByteView> packets);
  void answerPackets(Live& s, bool v6, bool batched, std::span<const ByteView> packets,
                     const PeerAddress& to, Outbox& out);
  void sendPackets(Live& s, common::Aead& aead, bool v6, bool batched, std::span<const ByteView> packets,
                   const PeerAddress& to, Outbox& out);
  void emit(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out);
  void faultsBefore(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out);
  Bytes sealCopy(Live& s, common::Aead& aead, std::uint32_t sessionID, ByteView plaintext);

  Options opts;
  Bytes bindAddr;  // the sockaddr to bind (the port filled in after the first bind)
  std::atomic<std::uint16_t> port{0};
  bool started = false;

  std::shared_mutex sockMu;  // the forwarding thread sends under a shared lock
  int sockFd = -1;           // changed by the receiving thread only, under sockMu
  int tunFd = -1;
  int stopFd = -1;  // eventfd: set once, wakes both threads for good
  int cmdFd = -1;   // eventfd: a close request for the receiving thread
  std::atomic<bool> stopping{false};
  std::thread rxThread, tunThread;

  std::mutex cmdMu;
  std::condition_variable cmdDone;
  std::chrono::milliseconds closeRequest{-1};  // guarded by cmdMu; -1 = none

  mutable std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Live>> sessions;
  std::unordered_map<std::uint32_t, Live*> routes4;
  std::unordered_map<V6Key, Live*, V6Hash> routes6;
  std::atomic<std::uint64_t> foreign{0};
  std::atomic<std::uint64_t> unrouted{0};
};

common::Status UdpNode::Impl::openSocket() {
  const auto* sa = reinterpret_cast<const sockaddr*>(bindAddr.data());
  const int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      ::bind(fd, sa, socklen_t(bindAddr.size())) < 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return common::Errorf("udp node: bind {}: {}", opts.listen, std::strerror(err));
  }
  // Large buffers carry bursts at full speed; the forced form passes the system limit
  // where the process may (root), the plain one asks for what the limit allows.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) < 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  socklen_t len = socklen_t(bindAddr.size());
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(bindAddr.data()), &len);
  port = sa->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  std::unique_lock lock(sockMu);
  sockFd = fd;
  return {};
}

void UdpNode::Impl::rxLoop() {
  auto out = std::make_unique<Outbox>();
  RecvBatch recv(kRecvSlots);
  bool closed = false;
  std::chrono::steady_clock::time_point reopenAt;
  Live* cache = nullptr;
  while (!stopping.load(std::memory_order_relaxed)) {
    {
      std::unique_lock lock(cmdMu);
      if (closeRequest.count() >= 0) {
        {
          std::unique_lock sl(sockMu);
          if (sockFd >= 0) ::close(sockFd);
          sockFd = -1;
        }
        log(fmt::format("udp node: socket closed for {} ms", closeRequest.count()));
        closed = true;
        reopenAt = std::chrono::steady_clock::now() + closeRequest;
        closeRequest = std::chrono::milliseconds(-1);
        cmdDone.notify_all();
      }
    }
    if (closed && std::chrono::steady_clock::now() >= reopenAt) {
      closed = false;
      if (auto st = openSocket(); !st) {
        log(st.error().message());
      } else {
        log("udp node: socket open again");
      }
    }
    out->fd = sockFd;
    if (sockFd >= 0) {
      const int n = recv.receive(sockFd);
      if (n > 0) {
        for (int i = 0; i < n; ++i) onDatagram(recv.datagram(std::size_t(i)), recv.from(std::size_t(i)), *out, cache);
        out->batch.flush(sockFd);
        continue;
      }
    }
    int timeout = -1;
    if (closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reopenAt - std::chrono::steady_clock::now());
      timeout = int(std::max<std::int64_t>(left.count() + 1, 0));
    }
    pollfd fds[3] = {{sockFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {cmdFd, POLLIN, 0}};
    if (::poll(fds, 3, timeout) > 0 && (fds[2].revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(cmdFd, &v, sizeof v);
    }
  }
}

void UdpNode::Impl::onDatagram(std::span<std::uint8_t> d, const PeerAddress& from, Outbox& out, Live*& cache) {
  Live* s = nullptr;
  if (d.size() >= 4) {
    const std::uint32_t id = get32(d.data());
    if (cache && cache->cfg.id == id) {
      s = cache;
    } else {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it != sessions.end()) s = cache = it->second.get();
    }
  }
  if (!s) {
    ++foreign;
    return;
  }
  if (d.size() < kDataHeaderSize + kDataTagSize || std::memcmp(d.data() + 8, "C2S", 4) != 0) {
    ++s->rejected;
    return;
  }
  const auto body = d.subspan(kDataHeaderSize);
  if (!s->rxAead.open(d.first(kDataHeaderSize), body, {}, body.data())) {
    ++s->rejected;
    return;
  }
  // Only a frame that authenticated may move the window.
  if (!s->window.accept(get32(d.data() + 4))) {
    ++s->replayed;
    return;
  }
  ++s->opened;
  const std::size_t n = body.size() - kDataTagSize;
  if (n == 0) {
    ++s->rejected;
    return;
  }
  notePeer(*s, from);
  onPlaintext(*s, body.first(n), from, out);
}

void UdpNode::Impl::notePeer(Live& s, const PeerAddress& from) {
  if (s.seen == from && s.routed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu);
  s.seen = from;
  s.peer = from;
  if (!s.routed) takeRoute(s);
}

// Under mu: the session that spoke last gets the TUN's packets for its addresses (a
// client that opened a new session with the same tunnel address takes them over).
void UdpNode::Impl::takeRoute(Live& s) {
  auto take = [&s](Live*& slot) {
    if (slot && slot != &s) slot->routed = false;
    slot = &s;
  };
  std::uint32_t v4;
  std::memcpy(&v4, s.cfg.tunnelIPv4.data(), 4);
  take(routes4[v4]);
  if (s.cfg.tunnelIPv6) take(routes6[v6Key(s.cfg.tunnelIPv6->data())]);
  s.routed = true;
}

void UdpNode::Impl::onPlaintext(Live& s, std::span<std::uint8_t> p, const PeerAddress& from, Outbox& out) {
  const std::uint8_t type = p[0];
  const ByteView payload = ByteView(p).subspan(1);
  switch (type) {
    case kPing:
      if (s.cfg.faults.silentPings) return;
      std::memcpy(out.plain(), p.data(), p.size());
      out.plain()[0] = kPong;
      ++s.pingsAnswered;
      emit(s, s.rxAead, p.size(), from, out);
      return;
    case kIPv4:
    case kIPv6:
    case kIPv4Batch:
    case kIPv6Batch: {
      const bool v6 = type == kIPv6 || type == kIPv6Batch;
      const bool batched = type == kIPv4Batch || type == kIPv6Batch;
      out.views.clear();
      if (!batched) {
        out.views.push_back(payload);
      } else if (!forEachBatchPacket(payload, [&](ByteView pkt) { out.views.push_back(pkt); })) {
        ++s.packetsDropped;
        return;
      }
      if (forwarding()) {
        forwardPackets(s, v6, out.views);
      } else {
        answerPackets(s, v6, batched, out.views, from, out);
      }
      return;
    }
    default:
      ++s.packetsDropped;
  }
}

void UdpNode::Impl::forwardPackets(Live& s, bool v6, std::span<const ByteView> packets) {
  std::uint64_t forwarded = 0, dropped = 0;
  for (ByteView pkt : packets) {
    // Only the session's own tunnel addresses may send through the node.
    bool ok;
    if (v6) {
      ok = s.cfg.tunnelIPv6 && pkt.size() >= 40 && (pkt[0] >> 4) == 6 &&
           std::memcmp(pkt.data() + 8, s.cfg.tunnelIPv6->data(), 16) == 0;
    } else {
      ok = pkt.size() >= 20 && (pkt[0] >> 4) == 4 && std::memcmp(pkt.data() + 12, s.cfg.tunnelIPv4.data(), 4) == 0;
    }
    ssize_t w = -1;
    if (ok) {
      do {
        w = ::write(tunFd, pkt.data(), pkt.size());
      } while (w < 0 && errno == EINTR);
    }
    ++(w >= 0 ? forwarded : dropped);
  }
  if (forwarded) s.packetsForwarded.fetch_add(forwarded, std::memory_order_relaxed);
  if (dropped) s.packetsDropped.fetch_add(dropped, std::memory_order_relaxed);
}

void UdpNode::Impl::answerPackets(Live& s, bool v6, bool batched, std::span<const ByteView> packets,
                                  const PeerAddress& to, Outbox& out) {
  std::vector<Bytes> answers;
  for (ByteView pkt : packets) {
    std::optional<Bytes> a;
    if (!v6) a = answerIPv4(pkt, s.cfg.tunnelIPv4);
    else if (s.cfg.tunnelIPv6) a = answerIPv6(pkt, *s.cfg.tunnelIPv6);
    if (a) {
      answers.push_back(std::move(*a));
      ++s.packetsAnswered;
    } else {
      ++s.packetsDropped;
    }
  }
  const std::vector<ByteView> views(answers.begin(), answers.end());
  sendPackets(s, s.rxAead, v6, batched, views, to, out);
}

void UdpNode::Impl::sendPackets(Live& s, common::Aead& aead, bool v6, bool batched,
                                std::span<const ByteView> packets, const PeerAddress& to, Outbox& out) {
  // IPv4 batches go only to a client that announced them; IPv6 batches come with IPv6.
  const bool batches = batched && s.cfg.replies.batch && (v6 || s.cfg.replyBatches);
  const std::uint8_t single = std::uint8_t((v6 ? kIPv6 : kIPv4) | kReplyBit);
  const std::uint8_t batch = std::uint8_t((v6 ? kIPv6Batch : kIPv4Batch) | kReplyBit);
  const std::size_t maxCount = v6 ? kIPv6BatchMax : kIPv4BatchMax;
  // A frame must fit a superframe when the client reassembles them, else one datagram.
  const std::size_t maxPlain =
      (s.cfg.superframes ? kMaxSuperframe : kMaxDatagram) - kDataHeaderSize - kDataTagSize;

  std::size_t i = 0;
  while (i < packets.size()) {
    std::size_t end = i + 1;
    std::size_t size = 3 + 2 + packets[i].size();
    if (batches) {
      while (end < packets.size() && end - i < maxCount && size + 2 + packets[end].size() <= maxPlain) {
        size += 2 + packets[end].size();
        ++end;
      }
    }
    std::uint8_t* p = out.plain();
    std::size_t n;
    if (end - i == 1) {
      if (1 + packets[i].size() > maxPlain) {  // cannot reach the client in any frame
        ++s.packetsDropped;
        ++i;
        continue;
      }
      p[0] = single;
      std::memcpy(p + 1, packets[i].data(), packets[i].size());
      n = 1 + packets[i].size();
    } else {
      p[0] = batch;
      put16(p + 1, end - i);
      n = 3;
      for (std::size_t k = i; k < end; ++k) {
        put16(p + n, packets[k].size());
        std::memcpy(p + n + 2, packets[k].data(), packets[k].size());
        n += 2 + packets[k].size();
      }
    }
    emit(s, aead, n, to, out);
    i = end;
  }
}

Bytes UdpNode::Impl::sealCopy(Live& s, common::Aead& aead, std::uint32_t sessionID, ByteView plaintext) {
  Bytes f(kDataHeaderSize + plaintext.size() + kDataTagSize);
  put32(f.data(), sessionID);
  put32(f.data() + 4, s.takeSeq());
  std::memcpy(f.data() + 8, "S2C", 4);
  (void)aead.seal(ByteView(f.data(), kDataHeaderSize), plaintext, {}, f.data() + kDataHeaderSize);
  return f;
}

// The scripted faults that go before each reply; n plaintext bytes wait at out.plain().
void UdpNode::Impl::faultsBefore(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out) {
  const DataFaults& f = s.cfg.faults;
  for (int i = 0; i < f.garbage; ++i) {
    out.datagram(randomBytes(8 + std::size_t(randomBytes(1)[0] % 120)), to);
  }
  if (f.foreign > 0) {
    const Bytes plaintext(out.plain(), out.plain() + n);
    for (int i = 0; i < f.foreign; ++i) {
      const std::uint32_t other = s.cfg.id ^ 0x01000001u;
      Bytes frame = sealCopy(s, aead, other, plaintext);
      out.datagram(frame, to);
      auto frags = splitSuperframe(other, s.nextSuperframe++, frame, 64);
      if (!frags.empty()) out.datagram(frags.front(), to);
    }
  }
  for (int i = 0; i < f.flood; ++i) {
    // A UDP datagram from 198.51.100.1 to the tunnel address, as traffic the client did not ask for.
    std::uint8_t data[1 + 28] = {std::uint8_t(kIPv4 | kReplyBit), 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                                 198, 51, 100, 1};
    std::memcpy(data + 1 + 16, s.cfg.tunnelIPv4.data(), 4);
    data[1 + 20 + 5] = 8;  // UDP length: a header without data
    out.datagram(sealCopy(s, aead, s.cfg.id, ByteView(data, sizeof data)), to);
  }
  if (f.replayed > 0) {
    std::lock_guard lock(s.historyMu);
    for (int i = 0; i < f.replayed && i < int(s.history.size()); ++i) {
      const Bytes& old = s.history[s.history.size() - 1 - std::size_t(i)];
      if (old.size() <= kMaxDatagram) out.datagram(old, to);
    }
  }
}

// Seals the n plaintext bytes at out.plain() as the session's next frame and queues it
// for the client, as one datagram or as the fragments of a superframe.
void UdpNode::Impl::emit(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out) {
  const DataFaults& f = s.cfg.faults;
  if (f.garbage || f.foreign || f.flood || f.replayed) faultsBefore(s, aead, n, to, out);

  std::uint8_t* h = out.frame.data();
  put32(h, s.cfg.id);
  put32(h + 4, s.takeSeq());
  std::memcpy(h + 8, "S2C", 4);
  (void)aead.seal(ByteView(h, kDataHeaderSize), ByteView(h + kDataHeaderSize, n), {}, h + kDataHeaderSize);
  const ByteView frame(h, kDataHeaderSize + n + kDataTagSize);

  const ReplySettings& r = s.cfg.replies;
  const bool split = s.cfg.superframes && (r.superframe == SuperframeMode::Always ||
                                           (r.superframe == SuperframeMode::Auto && frame.size() > r.superframeAbove));
  const std::size_t per = split ? superframeFragmentBytes(frame.size(), r.fragmentSize) : 0;
  if (per > 0) {
    const std::size_t count = (frame.size() + per - 1) / per;
    const std::uint32_t id = s.nextSuperframe.fetch_add(1, std::memory_order_relaxed);
    std::array<std::uint16_t, kMaxFragments + 1> order;
    std::iota(order.begin(), order.begin() + std::ptrdiff_t(count), std::uint16_t(0));
    std::size_t sends = count;
    if (f.fragments == FragmentOrder::Reversed || f.fragments == FragmentOrder::ReversedDuplicated) {
      std::reverse(order.begin(), order.begin() + std::ptrdiff_t(count));
    }
    if ((f.fragments == FragmentOrder::Duplicated || f.fragments == FragmentOrder::ReversedDuplicated) &&
        count > 1) {
      // The first fragment sent is sent again before the last one completes the frame.
      order[count] = order[count - 1];
      order[count - 1] = order[0];
      sends = count + 1;
    }
    if (f.fragments == FragmentOrder::InOrder) {
      // Fragments of equal size in order: runs of them leave as one segmented message.
      const std::size_t segment = kFragmentHeaderSize + per;
      const std::size_t perRun = std::min(SendBatch::kMaxSegments, SendBatch::kMaxSegmentedBytes / segment);
      for (std::size_t k = 0; k < count;) {
        const std::size_t run = std::min(std::max<std::size_t>(perRun, 1), count - k);
        std::uint8_t* d = out.batch.reserve(out.fd, run * segment, run);
        std::size_t bytes = 0;
        for (std::size_t j = 0; j < run; ++j) bytes += writeFragment(d + bytes, s.cfg.id, id, frame, per, k + j);
        out.batch.commitSegments(bytes, segment, to);
        k += run;
      }
    } else {
      for (std::size_t k = 0; k < sends; ++k) {
        std::uint8_t* d = out.batch.reserve(out.fd, kFragmentHeaderSize + per);
        out.batch.commit(writeFragment(d, s.cfg.id, id, frame, per, order[k]), to);
      }
    }
    s.fragmentsSent.fetch_add(sends, std::memory_order_relaxed);
  } else {
    out.datagram(frame, to);
  }
  s.framesSent.fetch_add(1, std::memory_order_relaxed);
  if (f.replayed > 0) {
    std::lock_guard lock(s.historyMu);
    s.history.emplace_back(frame.begin(), frame.end());
    if (s.history.size() > kReplayHistory) s.history.pop_front();
  }
}

// The forwarding thread: drains what the kernel routed to the TUN, finds each packet's
// session by its destination, and sends the packets on as that session's frames.
void UdpNode::Impl::tunLoop() {
  auto out = std::make_unique<Outbox>();
  std::vector<std::uint8_t> ring(kTunSlots * kTunSlotSize);
  std::array<std::size_t, kTunSlots> sizes{};
  std::array<Live*, kTunSlots> owner{};
  std::array<Live*, kTunSlots> targets{};
  std::array<PeerAddress, kTunSlots> peers{};
  pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (!stopping.load(std::memory_order_relaxed)) {
    std::size_t n = 0;
    while (n < kTunSlots) {
      const ssize_t r = ::read(tunFd, ring.data() + n * kTunSlotSize, kTunSlotSize);
      if (r > 0) {
        sizes[n++] = std::size_t(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (n == 0) {
      (void)::poll(fds, 2, -1);
      continue;
    }
    std::size_t k = 0;  // distinct sessions of this round
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = ring.data() + i * kTunSlotSize;
        Live* s = nullptr;
        if (sizes[i] >= 20 && (p[0] >> 4) == 4) {
          std::uint32_t dst;
          std::memcpy(&dst, p + 16, 4);
          if (auto it = routes4.find(dst); it != routes4.end()) s = it->second;
        } else if (sizes[i] >= 40 && (p[0] >> 4) == 6) {
          if (auto it = routes6.find(v6Key(p + 24)); it != routes6.end()) s = it->second;
        }
        owner[i] = s;
        if (s && std::find(targets.begin(), targets.begin() + std::ptrdiff_t(k), s) == targets.begin() + std::ptrdiff_t(k)) {
          targets[k] = s;
          peers[k] = s->peer;
          ++k;
        }
      }
    }
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < n; ++i) lost += owner[i] == nullptr;
    if (lost) unrouted.fetch_add(lost, std::memory_order_relaxed);

    std::shared_lock lock(sockMu);
    out->fd = sockFd;
    for (std::size_t t = 0; t < k; ++t) {
      Live& s = *targets[t];
      // Runs of one family keep the kernel's order within the session.
      std::size_t sent = 0;
      bool v6 = false;
      out->views.clear();
      auto flushRun = [&] {
        if (out->views.empty()) return;
        const std::vector<ByteView>& run = out->views;
        if (peers[t].len == 0) {
          s.packetsDropped.fetch_add(run.size(), std::memory_order_relaxed);
        } else {
          sendPackets(s, s.txAead, v6, true, run, peers[t], *out);
          sent += run.size();
        }
        out->views.clear();
      };
      for (std::size_t i = 0; i < n; ++i) {
        if (owner[i] != &s) continue;
        const std::uint8_t* p = ring.data() + i * kTunSlotSize;
        const bool pv6 = (p[0] >> 4) == 6;
        if (pv6 != v6) {
          flushRun();
          v6 = pv6;
        }
        out->views.emplace_back(p, sizes[i]);
      }
      flushRun();
      if (sent) s.packetsReturned.fetch_add(sent, std::memory_order_relaxed);
    }
    out->batch.flush(sockFd);
  }
}

UdpNode::UdpNode(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

UdpNode::~UdpNode() { stop(); }

common::Status UdpNode::start() {
  auto& s = *impl_;
  if (s.started) return common::Error("udp node already started");
  auto at = parseListenAddress(s.opts.listen);  // the same "address:port" grammar as TCP
  if (!at) return common::Wrap(std::move(at).error(), "udp node: {}");
  const auto* raw = reinterpret_cast<const std::uint8_t*>(at->data());
  s.bindAddr.assign(raw, raw + at->size());
  if (auto st = s.openSocket(); !st) return st;
  auto fail = [&s](common::Status st) {
    for (int* fd : {&s.sockFd, &s.tunFd, &s.stopFd, &s.cmdFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return st;
  };
  if (!s.opts.forward.tun.empty()) {
    auto tun = openForwardTun(s.opts.forward);
    if (!tun) return fail(std::move(tun).error());
    s.tunFd = *tun;
  }
  s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.cmdFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0 || s.cmdFd < 0) return fail(common::Errorf("udp node: eventfd: {}", std::strerror(errno)));
  s.stopping = false;
  s.rxThread = std::thread([&s] { s.rxLoop(); });
  if (s.forwarding()) s.tunThread = std::thread([&s] { s.tunLoop(); });
  s.started = true;
  std::string where = at->address().to_string();
  if (at->address().is_v6()) where = "[" + where + "]";
  s.log(fmt::format("udp node on {}:{}", where, s.port.load()));
  if (s.forwarding()) {
    std::string addrs;
    for (const auto& a : s.opts.forward.addresses) addrs += " " + a;
    s.log(fmt::format("udp node forwards tunnel traffic through {}{} (MTU {})", s.opts.forward.tun, addrs,
                      s.opts.forward.mtu));
  }
  return {};
}

void UdpNode::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  s.started = false;
  s.stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.stopFd, &one, sizeof one);
  s.rxThread.join();
  if (s.tunThread.joinable()) s.tunThread.join();
  {
    std::lock_guard lock(s.cmdMu);
    s.cmdDone.notify_all();
  }
  for (int* fd : {&s.sockFd, &s.tunFd, &s.stopFd, &s.cmdFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::uint16_t UdpNode::port() const { return impl_->port.load(); }

common::Status UdpNode::addSession(const DataSession& d) {
  const auto kind = d.aes128 ? common::AeadKind::Aes128Gcm : common::AeadKind::ChaCha20Poly1305;
  auto key = common::ByteView(d.key).first(d.aes128 ? 16 : 32);
  auto rx = common::Aead::create(kind, key);
  if (!rx) return std::move(rx).error();
  auto tx = common::Aead::create(kind, key);
  if (!tx) return std::move(tx).error();
  auto live = std::make_shared<Live>(d, std::move(*rx), std::move(*tx));
  std::lock_guard lock(impl_->mu);
  auto [it, added] = impl_->sessions.emplace(d.id, live);
  if (!added) return common::Errorf("udp node: session {:08x} already exists", d.id);
  // A new session takes its tunnel addresses over at once; it learns its client's
  // address from the first frame.
  impl_->takeRoute(*live);
  return {};
}

bool UdpNode::hasSession(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.contains(id);
}

std::optional<DataCounters> UdpNode::counters(std::uint32_t id) const {
  std::shared_ptr<Live> s;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return std::nullopt;
    s = it->second;
  }
  return DataCounters{s->opened,          s->rejected,         s->replayed,      s->pingsAnswered,
                      s->packetsAnswered, s->packetsDropped,   s->packetsForwarded, s->packetsReturned,
                      s->framesSent,      s->fragmentsSent};
}

std::uint64_t UdpNode::foreignDatagrams() const { return impl_->foreign.load(); }
std::uint64_t UdpNode::unroutedPackets() const { return impl_->unrouted.load(); }

void UdpNode::closeFor(std::chrono::milliseconds d) {
  auto& s = *impl_;
  if (!s.started) return;
  std::unique_lock lock(s.cmdMu);
  s.closeRequest = std::max(d, std::chrono::milliseconds(0));
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.cmdFd, &one, sizeof one);
  s.cmdDone.wait(lock, [&s] { return s.closeRequest.count() < 0 || s.stopping; });
}

}  // namespace testnode
