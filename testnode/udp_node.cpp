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
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>

#include "common/random.h"
#include "testnode/data_frames.h"
#include "common/datagram_batch.h"
#include "testnode/session_state.h"
#include "testnode/tcp_listener.h"

namespace testnode {

namespace {

constexpr std::size_t kMaxDatagram = 65507;
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kRecvSlots = 64;   // datagrams per recvmmsg
constexpr std::size_t kSendSlots = 256;  // datagrams per sendmmsg
constexpr std::size_t kSendSlab = 2 << 20;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  (void)common::randomFill(b);
  return b;
}

// A thread's outgoing datagrams and the buffer its frames are sealed in.
struct Outbox {
  SendBatch batch{kSendSlots, kSendSlab};
  Bytes frame = Bytes(kDataHeaderSize + kMaxSuperframe + kDataTagSize);
  int fd = -1;

  std::uint8_t* plain() { return frame.data() + kDataHeaderSize; }
  void datagram(ByteView d, const PeerAddress& to) {
    std::uint8_t* p = batch.reserve(fd, d.size());
    std::memcpy(p, d.data(), d.size());
    batch.commit(d.size(), to);
  }
};

}  // namespace

// The node is also the way back for the TUN's packets to the sessions it serves.
struct UdpNode::Impl final : TunReturn {
  Impl(DataSessions& d, Options o) : sessions(d), opts(std::move(o)) {}

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
  common::Status openSocket();
  void rxLoop();
  void onDatagram(std::span<std::uint8_t> d, const PeerAddress& from, Outbox& out, Live*& cache);
  void emit(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out);
  void faultsBefore(Live& s, common::Aead& aead, std::size_t n, const PeerAddress& to, Outbox& out);

  // TunReturn, on the forwarding thread.
  void begin() override;
  void send(Live& s, const PeerAddress& peer, bool v6, std::span<const ByteView> packets) override;
  void end() override;

  DataSessions& sessions;
  Options opts;
  Bytes bindAddr;  // the sockaddr to bind (the port filled in after the first bind)
  std::atomic<std::uint16_t> port{0};
  bool started = false;

  std::shared_mutex sockMu;  // the forwarding thread sends under a shared lock
  int sockFd = -1;           // changed by the receiving thread only, under sockMu
  int stopFd = -1;  // eventfd: set once, wakes the receiving thread for good
  int cmdFd = -1;   // eventfd: a close request for the receiving thread
  std::atomic<bool> stopping{false};
  std::thread rxThread;

  std::mutex cmdMu;
  std::condition_variable cmdDone;
  std::chrono::milliseconds closeRequest{-1};  // guarded by cmdMu; -1 = none

  std::atomic<std::uint64_t> foreign{0};

  // The forwarding thread's.
  std::unique_ptr<Outbox> tunOut = std::make_unique<Outbox>();
  // Held from begin() to end(), so the receiving thread can't close the socket in the middle of a
  // batch.
  std::shared_lock<std::shared_mutex> tunLock;
};

namespace {

// Answers leave as datagrams (or superframes) to the address the frame came from.
class UdpSink final : public ReplySink {
 public:
  // Holds references only, so it must not outlast the call that made it. The AEAD differs by
  // thread: rxAead on the receiving thread, txAead on the forwarding one.
  UdpSink(UdpNode::Impl& node, Outbox& out, const PeerAddress& to, common::Aead& aead)
      : node_(node), out_(out), to_(to), aead_(aead) {}
  std::uint8_t* plain() override { return out_.plain(); }
  // A frame must fit a superframe when the client reassembles them, else one datagram.
  std::size_t maxPlain(const Live& s) const override {
    return (s.cfg.superframes ? kMaxSuperframe : kMaxDatagram) - kDataHeaderSize - kDataTagSize;
  }
  bool emit(Live& s, std::size_t n) override {
    node_.emit(s, aead_, n, to_, out_);
    return true;
  }

 private:
  UdpNode::Impl& node_;
  Outbox& out_;
  const PeerAddress& to_;
  common::Aead& aead_;
};

}  // namespace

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
  // Writes the bound address back into bindAddr, which sa points at, so the port read below is the
  // real one. With port 0 configured, the system's choice is kept here, and a reopening after
  // closeFor() binds the same port again.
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
        {
          DataSessions::ForwardBatch forward(sessions);
          for (int i = 0; i < n; ++i) onDatagram(recv.datagram(std::size_t(i)), recv.from(std::size_t(i)), *out, cache);
        }
        out->batch.flush(sockFd);
        sessions.changed();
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

// Cheap checks come first, then authentication, then the plaintext goes to the sessions. What
// can't be tied to a datagram session counts as foreign; other failures count against the session
// as rejected or replayed. The body is decrypted in place, so d is overwritten.
void UdpNode::Impl::onDatagram(std::span<std::uint8_t> d, const PeerAddress& from, Outbox& out, Live*& cache) {
  Live* s = nullptr;
  if (d.size() >= 4) {
    const std::uint32_t id = get32(d.data());
    if (cache && cache->cfg.id == id) {
      s = cache;
    } else if ((s = sessions.find(id))) {
      cache = s;
    }
  }
  const CarrierFamily family = s ? s->family.load(std::memory_order_relaxed) : CarrierFamily::None;
  if (!s || family == CarrierFamily::Stream || family == CarrierFamily::Quic) {
    ++foreign;
    return;
  }
  // The four bytes compared include the literal's zero, and the length test goes first so that
  // they exist. A frame marked "S2C", such as one of the node's own sent back, is refused here
  // before decryption.
  if (d.size() < kDataHeaderSize + kDataTagSize || std::memcmp(d.data() + 8, "C2S", 4) != 0) {
    ++s->rejected;
    return;
  }
  const auto body = d.subspan(kDataHeaderSize);
  if (!s->rxAead.open(d.first(kDataHeaderSize), body, {}, body.data())) {
    ++s->rejected;
    return;
  }
  // Only a frame that authenticated ties the session to datagrams, or moves the window.
  if (!s->claim(CarrierFamily::Datagram)) {
    ++foreign;
    return;
  }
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
  // Noted only after all the checks, so a forged or replayed datagram doesn't change the peer
  // address.
  sessions.notePeer(*s, from);
  UdpSink reply(*this, out, from, s->rxAead);
  sessions.handlePlaintext(*s, body.first(n), reply);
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
      Bytes frame = s.sealCopy(aead, other, plaintext);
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
    out.datagram(s.sealCopy(aead, s.cfg.id, ByteView(data, sizeof data)), to);
  }
  for (int i = 0; i < f.malformed; ++i) {
    out.datagram(s.sealCopy(aead, s.cfg.id, ByteView(kMalformedIPv4, sizeof kMalformedIPv4)), to);
  }
  for (int i = 0; i < f.ipv6Probes && s.cfg.tunnelIPv6; ++i) {
    for (const auto& p : ipv6Probes(*s.cfg.tunnelIPv6)) out.datagram(s.sealCopy(aead, s.cfg.id, p), to);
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
  if (f.garbage || f.foreign || f.flood || f.malformed || f.ipv6Probes || f.replayed) faultsBefore(s, aead, n, to, out);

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
  if (f.replayed > 0) s.remember(frame);
}


// begin(), send() and end() run in that order on one thread, which must also be the one to release
// the shared lock. The descriptor taken here stays valid until end().
void UdpNode::Impl::begin() {
  tunLock = std::shared_lock(sockMu);
  tunOut->fd = sockFd;
}

void UdpNode::Impl::send(Live& s, const PeerAddress& peer, bool v6, std::span<const ByteView> packets) {
  if (peer.len == 0) {
    s.packetsDropped.fetch_add(packets.size(), std::memory_order_relaxed);
    return;
  }
  UdpSink sink(*this, *tunOut, peer, s.txAead);
  const std::size_t sent = replyPackets(s, sink, v6, true, packets);
  if (sent) s.packetsReturned.fetch_add(sent, std::memory_order_relaxed);
}

void UdpNode::Impl::end() {
  // Flushed before the lock is released, because after that the descriptor may be closed.
  tunOut->batch.flush(sockFd);
  tunLock.unlock();
}

UdpNode::UdpNode(DataSessions& sessions, Options options)
    : impl_(std::make_shared<Impl>(sessions, std::move(options))) {}

UdpNode::~UdpNode() { stop(); }

// The socket is opened on the caller's thread, so a busy port comes back as an error. The eventfds
// must exist before the thread that polls them, and the sessions get the return path once the node
// runs.
common::Status UdpNode::start() {
  auto& s = *impl_;
  if (s.started) return common::Error("udp node already started");
  auto at = parseListenAddress(s.opts.listen);  // the same "address:port" grammar as TCP
  if (!at) return common::Wrap(std::move(at).error(), "udp node: {}");
  const auto* raw = reinterpret_cast<const std::uint8_t*>(at->data());
  s.bindAddr.assign(raw, raw + at->size());
  if (auto st = s.openSocket(); !st) return st;
  s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.cmdFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0 || s.cmdFd < 0) {
    const int err = errno;
    for (int* fd : {&s.sockFd, &s.stopFd, &s.cmdFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return common::Errorf("udp node: eventfd: {}", std::strerror(err));
  }
  s.stopping = false;
  s.rxThread = std::thread([&s] { s.rxLoop(); });
  s.started = true;
  // The sessions get a shared pointer, so the Impl can outlast this UdpNode for the forwarding
  // thread.
  s.sessions.attachReturn(CarrierFamily::Datagram, impl_);
  std::string where = at->address().to_string();
  if (at->address().is_v6()) where = "[" + where + "]";
  s.log(fmt::format("udp node on {}:{}", where, s.port.load()));
  return {};
}

void UdpNode::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  s.started = false;
  s.stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.stopFd, &one, sizeof one);
  // Joined before anything is closed, since the thread uses all three descriptors without a lock.
  s.rxThread.join();
  {
    // Taking cmdMu ensures that a closeFor() caller is either before its check, and sees stopping,
    // or already waiting, and gets the notification.
    std::lock_guard lock(s.cmdMu);
    s.cmdDone.notify_all();
  }
  {
    // The forwarding thread may still send to the socket: it finds it closed.
    std::unique_lock lock(s.sockMu);
    if (s.sockFd >= 0) ::close(s.sockFd);
    s.sockFd = -1;
  }
  for (int* fd : {&s.stopFd, &s.cmdFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::uint16_t UdpNode::port() const { return impl_->port.load(); }

bool UdpNode::hasSession(std::uint32_t id) const { return impl_->sessions.hasSession(id); }

std::optional<DataCounters> UdpNode::counters(std::uint32_t id) const { return impl_->sessions.counters(id); }

std::uint64_t UdpNode::foreignDatagrams() const { return impl_->foreign.load(); }
std::uint64_t UdpNode::unroutedPackets() const { return impl_->sessions.unroutedPackets(); }

void UdpNode::closeFor(std::chrono::milliseconds d) {
  auto& s = *impl_;
  if (!s.started) return;
  std::unique_lock lock(s.cmdMu);
  // A negative duration would read as no request, so -5 ms becomes 0: the socket closes and is
  // opened again in the same round.
  s.closeRequest = std::max(d, std::chrono::milliseconds(0));
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.cmdFd, &one, sizeof one);
  // Waiting releases cmdMu, which the receiving thread needs to take the request, so a call from
  // that thread would never return.
  s.cmdDone.wait(lock, [&s] { return s.closeRequest.count() < 0 || s.stopping; });
}

}  // namespace testnode
