// testnode/data_sessions.cpp
#include "testnode/data_sessions.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "testnode/delay_line.h"
#include "testnode/echo_responder.h"
#include "testnode/session_state.h"

namespace testnode {

namespace {

constexpr std::size_t kTunSlots = 64;  // packets drained from the TUN per round
constexpr std::size_t kTunSlotSize = 65536;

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

std::size_t familyIndex(CarrierFamily f) { return static_cast<std::size_t>(f); }

// Packets a thread holds back for the TUN while a ForwardBatch lives on it.
struct PendingForward {
  static constexpr std::size_t kRoom = 2 * common::kMaxSuperPacket;
  DataSessions::Impl* impl = nullptr;
  std::vector<std::uint8_t> store = std::vector<std::uint8_t>(kRoom);
  std::size_t used = 0;
  std::array<ByteView, common::kMaxCoalesced> views;
  std::array<Live*, common::kMaxCoalesced> owners{};
  std::size_t n = 0;
};
thread_local PendingForward* pendingForward = nullptr;

}  // namespace

struct DataSessions::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  void tunLoop();
  void forwardPackets(Live& s, bool v6, std::span<const ByteView> packets);
  void flushPending(PendingForward& p);
  void answerPackets(Live& s, bool v6, bool batched, std::span<const ByteView> packets, ReplySink& reply);

  Options opts;
  int tunFd = -1;
  bool coalesce = false;  // the TUN takes super-packets
  int stopFd = -1;  // eventfd: set once, wakes the forwarding thread for good
  std::atomic<bool> stopping{false};
  std::thread tunThread;
  std::unique_ptr<DelayLine> delay;  // with an added delay: the packets' way into the TUN

  mutable std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Live>> sessions;
  std::unordered_map<std::uint32_t, Live*> routes4;
  std::unordered_map<V6Key, Live*, V6Hash> routes6;
  std::array<std::shared_ptr<TunReturn>, kCarrierFamilies> returns;  // by CarrierFamily
  std::atomic<std::uint64_t> unrouted{0};

  void changed() const;

  mutable std::mutex waitMu;
  mutable std::condition_variable waitCv;
  mutable std::atomic<int> waiters{0};
};

DataSessions::DataSessions(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DataSessions::~DataSessions() {
  stop();
  if (impl_->tunFd >= 0) ::close(impl_->tunFd);
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

common::Status DataSessions::start() {
  auto& s = *impl_;
  if (s.opts.forward.tun.empty() || s.tunFd >= 0) return {};
  auto tun = openForwardTun(s.opts.forward);
  if (!tun) return std::move(tun).error();
  s.tunFd = tun->fd;
  s.coalesce = tun->offloads.tso;
  const std::string offloads = tun->offloads.describe();
  s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0) {
    ::close(s.tunFd);
    s.tunFd = -1;
    return common::Errorf("data node: eventfd: {}", std::strerror(errno));
  }
  s.stopping = false;
  if (s.opts.forward.delay.count() > 0) {
    s.delay = std::make_unique<DelayLine>(s.opts.forward.delay, [fd = s.tunFd](std::span<const std::uint8_t> p) {
      common::TunWriteStats stats;
      const ByteView one[] = {p};
      (void)common::writeTunPackets(fd, one, stats, false);
    });
  }
  s.tunThread = std::thread([&s] { s.tunLoop(); });
  std::string addrs;
  for (const auto& a : s.opts.forward.addresses) addrs += " " + a;
  log(fmt::format("data node forwards tunnel traffic through {}{} (MTU {}, {}){}", s.opts.forward.tun, addrs,
                  s.opts.forward.mtu, offloads,
                  s.delay ? fmt::format(", {} ms added towards the TUN", s.opts.forward.delay.count()) : ""));
  return {};
}

void DataSessions::stop() {
  auto& s = *impl_;
  if (!s.tunThread.joinable()) return;
  s.stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.stopFd, &one, sizeof one);
  s.tunThread.join();
  s.delay.reset();
}

bool DataSessions::forwarding() const { return impl_->tunFd >= 0; }
const Forwarding& DataSessions::forward() const { return impl_->opts.forward; }

common::Status DataSessions::addSession(const DataSession& d) {
  const auto kind = d.aes128 ? common::AeadKind::Aes128Gcm : common::AeadKind::ChaCha20Poly1305;
  auto key = common::ByteView(d.key).first(d.aes128 ? 16 : 32);
  auto rx = common::Aead::create(kind, key);
  if (!rx) return std::move(rx).error();
  auto tx = common::Aead::create(kind, key);
  if (!tx) return std::move(tx).error();
  auto live = std::make_shared<Live>(d, std::move(*rx), std::move(*tx));
  std::lock_guard lock(impl_->mu);
  auto [it, added] = impl_->sessions.emplace(d.id, live);
  if (!added) return common::Errorf("data node: session {:08x} already exists", d.id);
  // A new session takes its tunnel addresses over at once; it learns its client's address
  // or lanes from its first frame.
  takeRoute(*live);
  return {};
}

bool DataSessions::hasSession(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.contains(id);
}

Live* DataSessions::find(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(id);
  return it == impl_->sessions.end() ? nullptr : it->second.get();
}

std::shared_ptr<Live> DataSessions::share(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(id);
  return it == impl_->sessions.end() ? nullptr : it->second;
}

std::optional<DataCounters> DataSessions::counters(std::uint32_t id) const {
  auto s = share(id);
  if (!s) return std::nullopt;
  DataCounters c{s->opened,          s->rejected,       s->replayed,         s->pingsAnswered,
                 s->packetsAnswered, s->packetsDropped, s->packetsForwarded, s->packetsReturned,
                 s->framesSent,      s->fragmentsSent};
  c.lanesAccepted = s->lanesAccepted;
  c.lanesRefused = s->lanesRefused;
  c.lanesKilled = s->lanesKilled;
  c.postsReceived = s->postsReceived;
  c.postsAcknowledged = s->postsAcknowledged;
  c.maxUnacknowledged = s->maxUnacknowledged;
  c.requestsRejected = s->requestsRejected;
  c.closeFrames = s->closeFrames;
  std::lock_guard lock(s->lanesMu);
  c.lanesLive = s->lanes.size();
  return c;
}

bool DataSessions::waitFor(std::uint32_t id, const std::function<bool(const DataCounters&)>& pred,
                           std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->waitMu);
  ++impl_->waiters;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{impl_->waiters};
  for (;;) {
    // Counters are read under waitMu so that a change signalled after the read is not lost.
    auto c = counters(id);
    if (!c) return false;
    if (pred(*c)) return true;
    if (impl_->waitCv.wait_until(lock, until) == std::cv_status::timeout) {
      c = counters(id);
      return c && pred(*c);
    }
  }
}

void DataSessions::changed() const { impl_->changed(); }

// Never called under mu or a session's lanesMu: waitFor reads the counters under waitMu.
// Without waiters it costs a fence, so the carriers may call it after every batch.
void DataSessions::Impl::changed() const {
  // Orders the counters changed before against the waiter's count (its increment is a full
  // barrier too), so a waiter that has read old counters is always seen here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters.load(std::memory_order_relaxed) == 0) return;
  // Taking the lock orders the change before a waiter's next read.
  { std::lock_guard lock(waitMu); }
  waitCv.notify_all();
}

std::uint64_t DataSessions::unroutedPackets() const { return impl_->unrouted.load(); }

bool DataSessions::setHttps(std::uint32_t id, const HttpsSettings& https) {
  auto s = share(id);
  if (!s) return false;
  {
    std::lock_guard lock(s->httpsMu);
    s->https = https;
  }
  s->httpsForeign = https.foreign;
  changed();
  return true;
}

void DataSessions::log(std::string_view line) const {
  if (impl_->opts.log) impl_->opts.log(line);
}

void DataSessions::attachReturn(CarrierFamily family, std::shared_ptr<TunReturn> r) {
  std::lock_guard lock(impl_->mu);
  impl_->returns[familyIndex(family)] = std::move(r);
}

void DataSessions::notePeer(Live& s, const PeerAddress& from) {
  if (s.seen == from && s.routed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(impl_->mu);
  s.seen = from;
  s.peer = from;
  if (!s.routed) takeRoute(s);
}

// Under mu: the session that spoke last gets the TUN's packets for its addresses (a client
// that opened a new session with the same tunnel address takes them over).
void DataSessions::takeRoute(Live& s) {
  auto take = [&s](Live*& slot) {
    if (slot && slot != &s) slot->routed = false;
    slot = &s;
  };
  std::uint32_t v4;
  std::memcpy(&v4, s.cfg.tunnelIPv4.data(), 4);
  take(impl_->routes4[v4]);
  if (s.cfg.tunnelIPv6) take(impl_->routes6[v6Key(s.cfg.tunnelIPv6->data())]);
  s.routed = true;
}

void DataSessions::handlePlaintext(Live& s, std::span<std::uint8_t> p, ReplySink& reply) {
  const std::uint8_t type = p[0];
  const ByteView payload = ByteView(p).subspan(1);
  switch (type) {
    case kPing: {
      // Warm-ups ("w") are pings too and get their pong. The client does not look into a
      // pong, so one too large for a reply frame carries the start of the ping only.
      if (s.cfg.faults.silentPings) return;
      const std::size_t n = std::min(p.size(), reply.maxPlain(s));
      std::memcpy(reply.plain(), p.data(), n);
      reply.plain()[0] = kPong;
      ++s.pingsAnswered;
      reply.emit(s, n);
      return;
    }
    case kIPv4:
    case kIPv6:
    case kIPv4Batch:
    case kIPv6Batch: {
      const bool v6 = type == kIPv6 || type == kIPv6Batch;
      const bool batched = type == kIPv4Batch || type == kIPv6Batch;
      // Per thread and reused: the carriers call this from their own threads, never
      // across a suspension.
      thread_local std::vector<ByteView> views;
      views.clear();
      if (!batched) {
        views.push_back(payload);
      } else if (!forEachBatchPacket(payload, [&](ByteView pkt) { views.push_back(pkt); })) {
        ++s.packetsDropped;
        return;
      }
      const std::span<const ByteView> packets(views);
      if (forwarding()) {
        impl_->forwardPackets(s, v6, packets);
      } else {
        impl_->answerPackets(s, v6, batched, packets, reply);
      }
      return;
    }
    default:
      ++s.packetsDropped;
  }
}

void DataSessions::Impl::forwardPackets(Live& s, bool v6, std::span<const ByteView> packets) {
  std::uint64_t dropped = 0;
  PendingForward* held = pendingForward && pendingForward->impl == this && !delay ? pendingForward : nullptr;
  // What passes goes into the TUN in one call, so runs of one TCP flow coalesce.
  std::array<ByteView, common::kMaxCoalesced> pass;
  std::size_t n = 0;
  const auto flush = [&] {
    common::TunWriteStats stats;
    std::uint64_t refused = 0;
    if (n) refused = common::writeTunPackets(tunFd, std::span(pass).first(n), stats, coalesce) ? stats.refused : n;
    dropped += refused;
    s.packetsForwarded.fetch_add(n - refused, std::memory_order_relaxed);
    n = 0;
  };
  for (ByteView pkt : packets) {
    // Only the session's own tunnel addresses may send through the node.
    bool ok;
    if (v6) {
      ok = s.cfg.tunnelIPv6 && pkt.size() >= 40 && (pkt[0] >> 4) == 6 &&
           std::memcmp(pkt.data() + 8, s.cfg.tunnelIPv6->data(), 16) == 0;
    } else {
      ok = pkt.size() >= 20 && (pkt[0] >> 4) == 4 && std::memcmp(pkt.data() + 12, s.cfg.tunnelIPv4.data(), 4) == 0;
    }
    if (!ok) {
      ++dropped;
    } else if (delay) {
      delay->push(pkt);
      s.packetsForwarded.fetch_add(1, std::memory_order_relaxed);
    } else if (held) {
      // The frame's buffer is gone by the time the batch ends: the packet is copied.
      if (held->n == held->views.size() || held->used + pkt.size() > held->store.size()) flushPending(*held);
      std::uint8_t* at = held->store.data() + held->used;
      std::memcpy(at, pkt.data(), pkt.size());
      held->used += pkt.size();
      held->views[held->n] = ByteView(at, pkt.size());
      held->owners[held->n++] = &s;
    } else {
      pass[n++] = pkt;
      if (n == pass.size()) flush();
    }
  }
  flush();
  if (dropped) s.packetsDropped.fetch_add(dropped, std::memory_order_relaxed);
}

void DataSessions::Impl::flushPending(PendingForward& p) {
  if (p.n == 0) return;
  common::TunWriteStats stats;
  const std::uint64_t refused =
      common::writeTunPackets(tunFd, std::span(p.views).first(p.n), stats, coalesce) ? stats.refused : p.n;
  for (std::size_t i = 0; i < p.n; ++i) p.owners[i]->packetsForwarded.fetch_add(1, std::memory_order_relaxed);
  if (refused) {
    // Rare (the kernel refused malformed packets): charged to the last sender.
    p.owners[p.n - 1]->packetsForwarded.fetch_sub(refused, std::memory_order_relaxed);
    p.owners[p.n - 1]->packetsDropped.fetch_add(refused, std::memory_order_relaxed);
  }
  p.n = 0;
  p.used = 0;
}

DataSessions::ForwardBatch::ForwardBatch(DataSessions& d) {
  thread_local PendingForward mine;
  if (!d.forwarding()) return;
  if (pendingForward) {  // the outer batch flushes
    role_ = Role::Nested;
    return;
  }
  mine.impl = d.impl_.get();
  pendingForward = &mine;
  role_ = Role::Outer;
}

DataSessions::ForwardBatch::~ForwardBatch() {
  if (role_ != Role::Outer) return;
  pendingForward->impl->flushPending(*pendingForward);
  pendingForward = nullptr;
}

void DataSessions::Impl::answerPackets(Live& s, bool v6, bool batched, std::span<const ByteView> packets,
                                       ReplySink& reply) {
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
  replyPackets(s, reply, v6, batched, views);
}

std::size_t replyPackets(Live& s, ReplySink& sink, bool v6, bool batched, std::span<const ByteView> packets) {
  // IPv4 batches go only to a client that announced them; IPv6 batches come with IPv6.
  const bool batches = batched && s.cfg.replies.batch && (v6 || s.cfg.replyBatches);
  const std::uint8_t single = std::uint8_t((v6 ? kIPv6 : kIPv4) | kReplyBit);
  const std::uint8_t batch = std::uint8_t((v6 ? kIPv6Batch : kIPv4Batch) | kReplyBit);
  const std::size_t maxCount = v6 ? kIPv6BatchMax : kIPv4BatchMax;
  const std::size_t maxPlain = sink.maxPlain(s);

  std::size_t sent = 0;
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
    std::uint8_t* p = sink.plain();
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
    if (sink.emit(s, n)) {
      sent += end - i;
    } else {
      s.packetsDropped.fetch_add(end - i, std::memory_order_relaxed);
    }
    i = end;
  }
  return sent;
}

// The forwarding thread: drains what the kernel routed to the TUN, finds each packet's
// session by its destination, and hands the packets to the way back of the session's
// carrier family.
void DataSessions::Impl::tunLoop() {
  std::vector<std::uint8_t> ring(kTunSlots * kTunSlotSize);
  std::array<std::size_t, kTunSlots> sizes{};
  std::array<Live*, kTunSlots> owner{};
  std::array<Live*, kTunSlots> targets{};
  std::array<PeerAddress, kTunSlots> peers{};
  std::array<CarrierFamily, kTunSlots> families{};
  std::array<std::shared_ptr<TunReturn>, kCarrierFamilies> ways;
  std::vector<ByteView> run;
  run.reserve(kTunSlots);
  std::array<std::span<std::uint8_t>, kTunSlots> slots;
  for (std::size_t i = 0; i < kTunSlots; ++i) slots[i] = std::span(ring).subspan(i * kTunSlotSize, kTunSlotSize);
  common::TunReader reader(tunFd);
  pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (!stopping.load(std::memory_order_relaxed)) {
    auto got = reader.read(slots, sizes, 0, std::size_t(opts.forward.mtu));
    const std::size_t n = got ? *got : 0;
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
          families[k] = s->family.load(std::memory_order_relaxed);
          ++k;
        }
      }
      ways = returns;
    }
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < n; ++i) lost += owner[i] == nullptr;
    if (lost) unrouted.fetch_add(lost, std::memory_order_relaxed);

    for (auto& w : ways) {
      if (w) w->begin();
    }
    for (std::size_t t = 0; t < k; ++t) {
      Live& s = *targets[t];
      TunReturn* way = ways[familyIndex(families[t])].get();
      // Runs of one IP version keep the kernel's order within the session.
      bool v6 = false;
      run.clear();
      auto flushRun = [&] {
        if (run.empty()) return;
        if (way) {
          way->send(s, peers[t], v6, run);
        } else {  // the client has not spoken yet
          s.packetsDropped.fetch_add(run.size(), std::memory_order_relaxed);
        }
        run.clear();
      };
      for (std::size_t i = 0; i < n; ++i) {
        if (owner[i] != &s) continue;
        const std::uint8_t* p = ring.data() + i * kTunSlotSize;
        const bool pv6 = (p[0] >> 4) == 6;
        if (pv6 != v6) {
          flushRun();
          v6 = pv6;
        }
        run.emplace_back(p, sizes[i]);
      }
      flushRun();
    }
    for (auto& w : ways) {
      if (w) w->end();
    }
    changed();
  }
}

}  // namespace testnode
