// testnode/udp_node.cpp
#include "testnode/udp_node.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/crypto.h"
#include "common/random.h"
#include "testnode/data_frames.h"
#include "testnode/echo_responder.h"
#include "testnode/tcp_listener.h"

namespace testnode {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint8_t kPing = 0x01, kPong = 0x81;
constexpr std::uint8_t kIPv4 = 0x02, kIPv4Batch = 0x03, kIPv6 = 0x04, kIPv6Batch = 0x05;
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kIPv4BatchMax = 64;
constexpr std::size_t kIPv6BatchMax = 128;
constexpr std::size_t kReplayHistory = 8;
constexpr int kSocketBuffer = 4194304;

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

// The packets of a batch payload (count, then length-prefixed packets); nothing when the
// layout is broken anywhere.
std::optional<std::vector<ByteView>> splitBatch(ByteView b) {
  if (b.size() < 2) return std::nullopt;
  const std::size_t count = (std::size_t(b[0]) << 8) | b[1];
  if (count == 0) return std::nullopt;
  std::vector<ByteView> out;
  std::size_t off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - off < 2) return std::nullopt;
    const std::size_t len = (std::size_t(b[off]) << 8) | b[off + 1];
    off += 2;
    if (len == 0 || len > b.size() - off) return std::nullopt;
    out.push_back(b.subspan(off, len));
    off += len;
  }
  if (off != b.size()) return std::nullopt;
  return out;
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  (void)common::randomFill(b);
  return b;
}

}  // namespace

struct Live {
  Live(DataSession c, common::Aead a) : cfg(std::move(c)), aead(std::move(a)) {}
  DataSession cfg;
  common::Aead aead;
  // Touched by the node's thread only.
  NodeReplayWindow window;
  std::uint32_t nextSeq = 1;
  std::uint32_t nextSuperframe = 1;
  std::deque<Bytes> history;  // the last real frames, for the replay fault
  // Read by tests.
  std::atomic<std::uint64_t> opened{0}, rejected{0}, replayed{0}, pingsAnswered{0},
      packetsAnswered{0}, packetsDropped{0}, framesSent{0}, fragmentsSent{0};
};

struct UdpNode::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
  common::Status openSocket();
  void receive();
  void onDatagram(ByteView d, const udp::endpoint& from);
  void onPlaintext(Live& s, ByteView plain, const udp::endpoint& from);
  void answerPackets(Live& s, std::uint8_t type, const std::vector<ByteView>& packets,
                     const udp::endpoint& to);
  void sendReply(Live& s, ByteView plaintext, const udp::endpoint& to);
  Bytes seal(Live& s, std::uint32_t sessionID, ByteView plaintext);
  void sendDatagram(ByteView d, const udp::endpoint& to);

  Options opts;
  udp::endpoint at;
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::optional<udp::socket> sock;
  std::optional<asio::steady_timer> reopen;
  std::atomic<std::uint16_t> port{0};
  bool started = false;

  std::array<std::uint8_t, 65536> rx{};
  udp::endpoint from;
  Bytes plain = Bytes(65536);

  mutable std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Live>> sessions;
  std::atomic<std::uint64_t> foreign{0};
};

common::Status UdpNode::Impl::openSocket() {
  boost::system::error_code ec;
  sock.emplace(*io);
  sock->open(at.protocol(), ec);
  if (!ec) sock->set_option(udp::socket::reuse_address(true), ec);
  if (!ec) sock->bind(at, ec);
  if (ec) {
    sock.reset();
    return common::Errorf("udp node: bind {}:{}: {}", at.address().to_string(), at.port(), ec.message());
  }
  boost::system::error_code ignored;
  sock->set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
  sock->set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
  at = sock->local_endpoint(ignored);
  port = at.port();
  return {};
}

void UdpNode::Impl::receive() {
  sock->async_receive_from(asio::buffer(rx), from, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !sock || !sock->is_open()) return;
    if (!ec) onDatagram(ByteView(rx.data(), n), from);
    receive();
  });
}

void UdpNode::Impl::onDatagram(ByteView d, const udp::endpoint& src) {
  std::shared_ptr<Live> s;
  if (d.size() >= 4) {
    std::lock_guard lock(mu);
    auto it = sessions.find(get32(d.data()));
    if (it != sessions.end()) s = it->second;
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
  if (!s->aead.open(d.first(kDataHeaderSize), body, {}, plain.data())) {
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
  onPlaintext(*s, ByteView(plain.data(), n), src);
}

void UdpNode::Impl::onPlaintext(Live& s, ByteView p, const udp::endpoint& to) {
  const std::uint8_t type = p[0];
  const ByteView payload = p.subspan(1);
  switch (type) {
    case kPing: {
      if (s.cfg.faults.silentPings) return;
      Bytes pong(p.begin(), p.end());
      pong[0] = kPong;
      ++s.pingsAnswered;
      sendReply(s, pong, to);
      return;
    }
    case kIPv4:
    case kIPv6:
      answerPackets(s, type, {payload}, to);
      return;
    case kIPv4Batch:
    case kIPv6Batch:
      if (auto packets = splitBatch(payload)) {
        answerPackets(s, type, *packets, to);
      } else {
        ++s.packetsDropped;
      }
      return;
    default:
      ++s.packetsDropped;
  }
}

void UdpNode::Impl::answerPackets(Live& s, std::uint8_t type, const std::vector<ByteView>& packets,
                                  const udp::endpoint& to) {
  const bool v6 = type == kIPv6 || type == kIPv6Batch;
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
  const bool batched = type == kIPv4Batch || type == kIPv6Batch;
  // IPv4 batches go only to a client that announced them; IPv6 batches come with IPv6.
  const bool batches = batched && s.cfg.replies.batch && (v6 || s.cfg.replyBatches);
  const std::uint8_t single = std::uint8_t((v6 ? kIPv6 : kIPv4) | kReplyBit);
  const std::uint8_t batch = std::uint8_t((v6 ? kIPv6Batch : kIPv4Batch) | kReplyBit);
  const std::size_t maxCount = v6 ? kIPv6BatchMax : kIPv4BatchMax;
  // A frame must fit a superframe when the client reassembles them, else one datagram.
  const std::size_t maxPlain =
      (s.cfg.superframes ? kMaxSuperframe : kMaxDatagram) - kDataHeaderSize - kDataTagSize;

  Bytes plainOut;
  std::size_t i = 0;
  while (i < answers.size()) {
    std::size_t end = i + 1;
    std::size_t size = 3 + 2 + answers[i].size();
    if (batches) {
      while (end < answers.size() && end - i < maxCount && size + 2 + answers[end].size() <= maxPlain) {
        size += 2 + answers[end].size();
        ++end;
      }
    }
    plainOut.clear();
    if (end - i == 1) {
      plainOut.push_back(single);
      plainOut.insert(plainOut.end(), answers[i].begin(), answers[i].end());
    } else {
      plainOut.resize(3);
      plainOut[0] = batch;
      put16(plainOut.data() + 1, end - i);
      for (std::size_t k = i; k < end; ++k) {
        const std::size_t at = plainOut.size();
        plainOut.resize(at + 2 + answers[k].size());
        put16(plainOut.data() + at, answers[k].size());
        std::memcpy(plainOut.data() + at + 2, answers[k].data(), answers[k].size());
      }
    }
    sendReply(s, plainOut, to);
    i = end;
  }
}

Bytes UdpNode::Impl::seal(Live& s, std::uint32_t sessionID, ByteView plaintext) {
  if (s.nextSeq == kSuperframeMagic) ++s.nextSeq;
  const std::uint32_t seq = s.nextSeq++;
  Bytes f(kDataHeaderSize + plaintext.size() + kDataTagSize);
  put32(f.data(), sessionID);
  put32(f.data() + 4, seq);
  std::memcpy(f.data() + 8, "S2C", 4);
  (void)s.aead.seal(ByteView(f.data(), kDataHeaderSize), plaintext, {}, f.data() + kDataHeaderSize);
  return f;
}

void UdpNode::Impl::sendDatagram(ByteView d, const udp::endpoint& to) {
  boost::system::error_code ec;
  if (sock && sock->is_open()) sock->send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
}

void UdpNode::Impl::sendReply(Live& s, ByteView plaintext, const udp::endpoint& to) {
  const DataFaults& f = s.cfg.faults;
  for (int i = 0; i < f.garbage; ++i) {
    Bytes g = randomBytes(8 + std::size_t(randomBytes(1)[0] % 120));
    sendDatagram(g, to);
  }
  for (int i = 0; i < f.foreign; ++i) {
    const std::uint32_t other = s.cfg.id ^ 0x01000001u;
    Bytes frame = seal(s, other, plaintext);
    sendDatagram(frame, to);
    auto frags = splitSuperframe(other, s.nextSuperframe++, frame, 64);
    if (!frags.empty()) sendDatagram(frags.front(), to);
  }
  for (int i = 0; i < f.flood; ++i) {
    // A UDP datagram from 198.51.100.1 to the tunnel address, as traffic the client did not ask for.
    std::uint8_t data[1 + 28] = {std::uint8_t(kIPv4 | kReplyBit), 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                                 198, 51, 100, 1};
    std::memcpy(data + 1 + 16, s.cfg.tunnelIPv4.data(), 4);
    data[1 + 20 + 5] = 8;  // UDP length: a header without data
    sendDatagram(seal(s, s.cfg.id, ByteView(data, sizeof data)), to);
  }
  for (int i = 0; i < f.replayed && i < int(s.history.size()); ++i) {
    const Bytes& old = s.history[s.history.size() - 1 - std::size_t(i)];
    if (old.size() <= kMaxDatagram) sendDatagram(old, to);
  }

  Bytes frame = seal(s, s.cfg.id, plaintext);
  const ReplySettings& r = s.cfg.replies;
  const bool split = s.cfg.superframes && (r.superframe == SuperframeMode::Always ||
                                           (r.superframe == SuperframeMode::Auto && frame.size() > r.superframeAbove));
  if (split) {
    auto frags = splitSuperframe(s.cfg.id, s.nextSuperframe++, frame, r.fragmentSize);
    std::vector<std::size_t> order(frags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (f.fragments == FragmentOrder::Reversed || f.fragments == FragmentOrder::ReversedDuplicated) {
      std::reverse(order.begin(), order.end());
    }
    if ((f.fragments == FragmentOrder::Duplicated || f.fragments == FragmentOrder::ReversedDuplicated) &&
        order.size() > 1) {
      // The first fragment sent is sent again before the last one completes the frame.
      order.insert(order.end() - 1, order.front());
    }
    for (std::size_t i : order) {
      sendDatagram(frags[i], to);
      ++s.fragmentsSent;
    }
  } else {
    sendDatagram(frame, to);
  }
  ++s.framesSent;
  s.history.push_back(std::move(frame));
  if (s.history.size() > kReplayHistory) s.history.pop_front();
}

UdpNode::UdpNode(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

UdpNode::~UdpNode() { stop(); }

common::Status UdpNode::start() {
  auto& s = *impl_;
  if (s.started) return common::Error("udp node already started");
  std::string listen = s.opts.listen;
  auto at = parseListenAddress(listen);  // the same "address:port" grammar as TCP
  if (!at) return common::Wrap(std::move(at).error(), "udp node: {}");
  s.at = udp::endpoint(at->address(), at->port());
  s.io.emplace(1);
  if (auto st = s.openSocket(); !st) {
    s.io.reset();
    return st;
  }
  s.reopen.emplace(*s.io);
  s.receive();
  s.work.emplace(s.io->get_executor());
  s.thread = std::thread([&io = *s.io] { io.run(); });
  s.started = true;
  s.log(fmt::format("udp node on {}:{}", s.at.address().to_string(), s.at.port()));
  return {};
}

void UdpNode::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  s.started = false;
  s.work.reset();
  s.io->stop();
  s.thread.join();
  s.reopen.reset();
  s.sock.reset();
  s.io.reset();
}

std::uint16_t UdpNode::port() const { return impl_->port.load(); }

common::Status UdpNode::addSession(const DataSession& d) {
  auto key = common::ByteView(d.key).first(d.aes128 ? 16 : 32);
  auto aead = common::Aead::create(d.aes128 ? common::AeadKind::Aes128Gcm : common::AeadKind::ChaCha20Poly1305, key);
  if (!aead) return std::move(aead).error();
  auto live = std::make_shared<Live>(d, std::move(*aead));
  std::lock_guard lock(impl_->mu);
  if (!impl_->sessions.emplace(d.id, std::move(live)).second) {
    return common::Errorf("udp node: session {:08x} already exists", d.id);
  }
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
  return DataCounters{s->opened, s->rejected, s->replayed, s->pingsAnswered,
                      s->packetsAnswered, s->packetsDropped, s->framesSent, s->fragmentsSent};
}

std::uint64_t UdpNode::foreignDatagrams() const { return impl_->foreign.load(); }

void UdpNode::closeFor(std::chrono::milliseconds d) {
  auto& s = *impl_;
  if (!s.started) return;
  std::promise<void> closed;
  asio::post(*s.io, [&s, &closed, d] {
    boost::system::error_code ignored;
    if (s.sock) s.sock->close(ignored);
    s.log(fmt::format("udp node: socket closed for {} ms", d.count()));
    closed.set_value();
    s.reopen->expires_after(d);
    s.reopen->async_wait([&s](boost::system::error_code ec) {
      if (ec) return;
      if (auto st = s.openSocket(); !st) {
        s.log(st.error().message());
        return;
      }
      s.receive();
      s.log("udp node: socket open again");
    });
  });
  closed.get_future().wait();
}

}  // namespace testnode
