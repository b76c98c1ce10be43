// testnode/stream_lane.cpp
#include "testnode/stream_lane.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/random.h"

namespace testnode {

namespace asio = boost::asio;

// Carries length-prefixed frames between a byte stream and a session. Inbound, FrameReader cuts
// frames out of its buffer and openClientFrame decrypts them in place and checks them against the
// session. Outbound, LaneSink seals a reply and queues it on a Lane, whose writeLoop swaps the
// queue out under the mutex and writes it without the lock. LaneReturn sends TUN packets through
// the same kind of sink, picking a lane by flow hash. The wake_ signal drives the writer, room_
// releases a waiting reader, and close() ends both waits.
asio::awaitable<common::Status> FrameReader::fill(ByteStream& stream, std::size_t n) {
  if (end_ - begin_ >= n) co_return common::Status{};
  // Unread bytes move to the front only when n bytes do not fit behind begin_. In a 262144-byte
  // buffer with begin_ at 262000, 144 bytes are left, so a need of 1000 moves them. The move
  // overwrites the frame handed out before.
  if (buf_.size() - begin_ < n) {
    std::copy(buf_.begin() + std::ptrdiff_t(begin_), buf_.begin() + std::ptrdiff_t(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < n) buf_.resize(n);
  }
  while (end_ - begin_ < n) {
    auto got = co_await stream.readSome(std::span(buf_.data() + end_, buf_.size() - end_));
    if (!got) co_return std::move(got).error();
    end_ += *got;
  }
  co_return common::Status{};
}

asio::awaitable<common::Result<std::span<std::uint8_t>>> FrameReader::next(ByteStream& stream) {
  badSize_ = false;
  if (auto st = co_await fill(stream, 4); !st) co_return std::move(st).error();
  const std::uint32_t len = get32(buf_.data() + begin_);
  if (len == 0 || len > kMaxStreamFrame) {
    badSize_ = true;
    co_return common::Errorf("invalid data frame size {}", len);
  }
  // The prefix is still unconsumed, so the request covers it too. This fill may move the data,
  // which is why the frame's address is computed only afterwards.
  if (auto st = co_await fill(stream, 4 + std::size_t(len)); !st) co_return std::move(st).error();
  const std::span<std::uint8_t> frame(buf_.data() + begin_ + 4, len);
  begin_ += 4 + std::size_t(len);
  // Only the indices are reset. The bytes stay where they are, so the returned span holds until
  // the next fill, which then has the whole buffer free without copying.
  if (begin_ == end_) begin_ = end_ = 0;
  co_return frame;
}

Lane::Lane(asio::any_io_executor ex, StreamWrites writes, Body body)
    : ex_(ex), writes_(writes), body_(body), wake_(ex, 1), room_(ex, 1) {}

bool Lane::enqueue(ByteView bytes, bool force) {
  {
    std::lock_guard lock(mu_);
    // The limit itself is allowed: with 4194000 bytes queued, 304 more are taken and 305 are
    // refused. Force passes the limit but never a closed lane.
    if (closed_ || (!force && pending_.size() + bytes.size() > kLaneQueueLimit)) return false;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  wake_.try_send(boost::system::error_code{});  // a wake-up already pending is enough
  return true;
}

asio::awaitable<void> Lane::roomLeft() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Tested again after each signal, because a signal can be left over from an earlier swap
      // while the queue has filled up since.
      if (closed_ || pending_.size() < kLaneQueueLimit) co_return;
    }
    boost::system::error_code ec;
    co_await room_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> Lane::writeLoop(ByteStream& stream) {
  Bytes writing;
  for (;;) {
    boost::system::error_code ec;
    co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      // The swap gives producers an empty buffer at once, so they never wait for the network while
      // holding mu_ is needed only for a moment.
      writing.swap(pending_);
    }
    room_.try_send(boost::system::error_code{});
    // A frame queued between the wake-up and the lock is taken by this swap but leaves its own
    // signal behind, so the next round can find nothing.
    if (writing.empty()) continue;
    const auto st = co_await put(stream, writing);
    writing.clear();
    if (!st) break;
  }
  close();
  stream.abort();
}

asio::awaitable<common::Status> Lane::writeOnce(ByteStream& stream, ByteView b) {
  if (body_ == Body::Plain) co_return co_await stream.write(b);
  // The chunk size is in hex: 26 bytes give "1a". An empty b must not get here, since a chunk of
  // size 0 ends an HTTP/1.1 body.
  const std::string head = fmt::format("{:x}\r\n", b.size());
  chunk_.assign(head.begin(), head.end());
  chunk_.insert(chunk_.end(), b.begin(), b.end());
  chunk_.push_back('\r');
  chunk_.push_back('\n');
  co_return co_await stream.write(chunk_);
}

asio::awaitable<common::Status> Lane::put(ByteStream& stream, ByteView bytes) {
  if (writes_ == StreamWrites::Coalesced) co_return co_await writeOnce(stream, bytes);
  // The queue holds whole frames the node wrote itself, so the prefixes can be trusted.
  for (std::size_t off = 0; off + 4 <= bytes.size();) {
    const std::size_t len = get32(bytes.data() + off);
    if (auto st = co_await writeOnce(stream, bytes.subspan(off, 4)); !st) co_return st;
    if (auto st = co_await writeOnce(stream, bytes.subspan(off + 4, len)); !st) co_return st;
    off += 4 + len;
  }
  co_return common::Status{};
}

void Lane::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Swapping with a temporary frees the memory, which clear() would keep. Frames not yet taken
    // by the writer are lost.
    Bytes().swap(pending_);
  }
  wake_.close();
  room_.close();
}

bool Lane::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Lane::kill() {
  // cut_ has no lock, so it is called on the executor that sets and clears it. The captured
  // pointer keeps the lane alive until then, and an empty cut_ means the connection has already
  // ended.
  asio::post(ex_, [self = shared_from_this()] {
    if (self->cut_) self->cut_();
  });
}

void LaneSink::queueFrame(ByteView frame) {
  Bytes b(4 + frame.size());
  put32(b.data(), std::uint32_t(frame.size()));
  std::copy(frame.begin(), frame.end(), b.begin() + 4);
  lane_->enqueue(b, true);
}

// The scripted faults that go before each reply, as whole stream frames; n plaintext bytes
// wait at plain().
void LaneSink::faultsBefore(Live& s, std::size_t n) {
  const DataFaults& f = s.cfg.faults;
  for (int i = 0; i < f.garbage; ++i) {
    std::uint8_t extra = 0;
    (void)common::randomFill(std::span(&extra, 1));
    Bytes junk(kDataHeaderSize + kDataTagSize + 1 + extra % 100);
    (void)common::randomFill(junk);
    queueFrame(junk);
  }
  if (const int foreign = f.foreign + s.httpsForeign.load(std::memory_order_relaxed); foreign > 0) {
    const ByteView plaintext(plain(), n);
    for (int i = 0; i < foreign; ++i) queueFrame(s.sealCopy(*aead_, s.cfg.id ^ 0x01000001u, plaintext));
  }
  for (int i = 0; i < f.flood; ++i) {
    // A UDP datagram from 198.51.100.1 to the tunnel address, as traffic the client did not ask for.
    std::uint8_t data[1 + 28] = {std::uint8_t(kIPv4 | kReplyBit), 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                                 198, 51, 100, 1};
    std::memcpy(data + 1 + 16, s.cfg.tunnelIPv4.data(), 4);
    data[1 + 20 + 5] = 8;
    queueFrame(s.sealCopy(*aead_, s.cfg.id, ByteView(data, sizeof data)));
  }
  for (int i = 0; i < f.malformed; ++i) {
    queueFrame(s.sealCopy(*aead_, s.cfg.id, ByteView(kMalformedIPv4, sizeof kMalformedIPv4)));
  }
  for (int i = 0; i < f.ipv6Probes && s.cfg.tunnelIPv6; ++i) {
    for (const auto& p : ipv6Probes(*s.cfg.tunnelIPv6)) queueFrame(s.sealCopy(*aead_, s.cfg.id, p));
  }
  if (f.replayed > 0) {
    std::lock_guard lock(s.historyMu);
    for (int i = 0; i < f.replayed && i < int(s.history.size()); ++i) {
      queueFrame(s.history[s.history.size() - 1 - std::size_t(i)]);
    }
  }
}

bool LaneSink::emit(Live& s, std::size_t n) {
  if (!lane_) return false;  // an HTTPS Split session without its downlink
  const DataFaults& f = s.cfg.faults;
  if (f.garbage || f.foreign || f.flood || f.malformed || f.ipv6Probes || f.replayed ||
      s.httpsForeign.load(std::memory_order_relaxed))
    faultsBefore(s, n);
  std::uint8_t* h = buf_.data() + 4;
  put32(h, s.cfg.id);
  put32(h + 4, s.takeSeq());
  std::memcpy(h + 8, "S2C", 4);
  (void)aead_->seal(ByteView(h, kDataHeaderSize), ByteView(h + kDataHeaderSize, n), {}, h + kDataHeaderSize);
  const std::size_t frame = kDataHeaderSize + n + kDataTagSize;
  put32(buf_.data(), std::uint32_t(frame));
  if (!lane_->enqueue(ByteView(buf_.data(), 4 + frame), force_)) return false;
  s.framesSent.fetch_add(1, std::memory_order_relaxed);
  if (f.replayed > 0) s.remember(ByteView(h, frame));
  return true;
}

FrameVerdict openClientFrame(Live& s, common::Aead& aead, std::span<std::uint8_t> f, std::span<std::uint8_t>& plain) {
  if (f.size() < 4 || get32(f.data()) != s.cfg.id) return FrameVerdict::Foreign;
  if (f.size() < kDataHeaderSize + kDataTagSize || std::memcmp(f.data() + 8, "C2S", 4) != 0) {
    ++s.rejected;
    return FrameVerdict::Rejected;
  }
  const auto body = f.subspan(kDataHeaderSize);
  if (!aead.open(f.first(kDataHeaderSize), body, {}, body.data())) {
    ++s.rejected;
    return FrameVerdict::Rejected;
  }
  // Only a frame that authenticated ties the session to streams, before the window is
  // touched: the UDP node uses it without the lock.
  if (!s.claim(CarrierFamily::Stream)) return FrameVerdict::Foreign;
  {
    // Only a frame that authenticated may move the window.
    std::lock_guard lock(s.windowMu);
    if (!s.window.accept(get32(f.data() + 4))) {
      ++s.replayed;
      return FrameVerdict::Skipped;
    }
  }
  ++s.opened;
  const std::size_t n = body.size() - kDataTagSize;
  // The size check above keeps n from wrapping. An empty frame has moved the window and counts as
  // both opened and rejected.
  if (n == 0) {
    ++s.rejected;
    return FrameVerdict::Rejected;
  }
  plain = body.first(n);
  return FrameVerdict::Handled;
}

namespace {

std::uint32_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return std::uint32_t(h ^ (h >> 29));
}

// Packets of the forwarding TUN to sessions on streams, grouped by the lane of their flow.
class LaneReturn final : public TunReturn {
 public:
  void send(Live& s, const PeerAddress&, bool v6, std::span<const ByteView> packets) override {
    // The copied pointers keep the lanes alive once the lock is released, as the sink holds only a
    // raw pointer.
    std::array<std::shared_ptr<Lane>, kMaxLanes> lanes;
    std::size_t n = 0;
    {
      std::lock_guard lock(s.lanesMu);
      for (const auto& l : s.lanes) {
        if (n < lanes.size()) lanes[n++] = l;
      }
    }
    if (n == 0) {
      s.packetsDropped.fetch_add(packets.size(), std::memory_order_relaxed);
      return;
    }
    std::size_t sent = 0;
    if (n == 1) {
      sink_.target(lanes[0].get(), &s.txAead, false);
      sent = replyPackets(s, sink_, v6, true, packets);
    } else {
      for (std::size_t i = 0; i < n; ++i) groups_[i].clear();
      // The choice depends on the number of lanes: hash 10 goes to lane 1 of 3 but to lane 0 of 2,
      // so a join or leave can move a flow.
      for (ByteView p : packets) groups_[laneFlowHash(p) % n].push_back(p);
      for (std::size_t i = 0; i < n; ++i) {
        if (groups_[i].empty()) continue;
        sink_.target(lanes[i].get(), &s.txAead, false);
        sent += replyPackets(s, sink_, v6, true, groups_[i]);
      }
    }
    if (sent) s.packetsReturned.fetch_add(sent, std::memory_order_relaxed);
  }

 private:
  LaneSink sink_;
  std::array<std::vector<ByteView>, kMaxLanes> groups_;
};

}  // namespace

std::uint32_t laneFlowHash(ByteView p) {
  std::uint64_t h = 0;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    h = mix(mix(h, get32(p.data() + 12)), get32(p.data() + 16));
    proto = p[9];
    // The mask leaves the fragment offset and ignores the flags, so 0x40 (don't fragment) still
    // counts as a first fragment. Later fragments have no ports at l4 and hash on addresses and
    // protocol alone.
    const bool firstFragment = ((p[6] & 0x1F) | p[7]) == 0;
    if (firstFragment) l4 = std::size_t(p[0] & 0x0F) * 4;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    for (std::size_t off = 8; off < 40; off += 4) h = mix(h, get32(p.data() + off));
    proto = p[6];
    l4 = 40;
  } else {
    return 0;
  }
  h = mix(h, proto);
  if ((proto == 6 || proto == 17) && l4 > 0 && p.size() >= l4 + 4) h = mix(h, get32(p.data() + l4));
  return std::uint32_t(h);
}

std::shared_ptr<TunReturn> makeLaneReturn() { return std::make_shared<LaneReturn>(); }

}  // namespace testnode
