// testnode/quic_node.cpp
#include "testnode/quic_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "quic/connection.h"
#include "testnode/byte_stream.h"
#include "testnode/session_state.h"

namespace testnode {

namespace asio = boost::asio;
using common::Error;
using common::Status;

// Accepts QUIC connections and serves sessions over them, both as datagrams and as streams.
// QuicNode::listen starts acceptLoop, which spawns two loops per connection: serveDatagrams opens
// and answers datagrams itself, while serveStreams wraps each stream in a QuicByteStream for the
// lane handler. Packets coming back later from the TUN take another path: serveDatagrams records
// the session's connection in peers, and QuicReturn looks it up, seals on the forwarding thread
// and posts the frames to the server's strand. Loops and QuicReturn share ownership of this state,
// so it can outlive the QuicNode.
struct QuicNode::Impl : std::enable_shared_from_this<QuicNode::Impl> {
  Impl(asio::any_io_executor e, DataSessions& s, StreamHandler lanes, Options o)
      : ex(std::move(e)), sessions(s), streamLanes(std::move(lanes)), opts(std::move(o)) {}

  asio::any_io_executor ex;
  DataSessions& sessions;
  StreamHandler streamLanes;
  Options opts;
  std::shared_ptr<quic::Server> server;
  std::atomic<std::uint64_t> connections{0}, datagrams{0}, foreign{0}, streams{0};

  // Datagram sessions' connections, for what the forwarding TUN returns to them.
  struct Peer {
    std::shared_ptr<quic::Connection> conn;
    std::atomic<std::size_t> maxPayload{0};
    std::deque<Bytes> out;  // on the server's strand
    bool sending = false;
  };
  std::mutex peersMu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Peer>> peers;

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }

  // On the server's strand: the session's datagrams come over conn.
  void notePeer(std::uint32_t id, const std::shared_ptr<quic::Connection>& conn) {
    std::lock_guard lock(peersMu);
    auto& p = peers[id];
    // A session that moves to another connection gets a new Peer instead of a changed one, so a
    // drain still running on the old Peer keeps its own connection and queue.
    if (!p || p->conn != conn) {
      p = std::make_shared<Peer>();
      p->conn = conn;
      log(fmt::format("data quic {}:{} session {:08x} on datagrams", conn->remoteEndpoint().address().to_string(),
                      conn->remoteEndpoint().port(), id));
    }
    // Refreshed with each accepted datagram. It is atomic because the forwarding thread reads it
    // in QuicReturn::send without holding peersMu.
    p->maxPayload.store(conn->maxDatagramPayload(), std::memory_order_relaxed);
  }

  std::shared_ptr<Peer> peerOf(std::uint32_t id) {
    std::lock_guard lock(peersMu);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }
};

namespace {

// A client's stream as a lane's byte stream.
class QuicByteStream final : public ByteStream {
 public:
  QuicByteStream(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  asio::awaitable<Status> readExactly(std::span<std::uint8_t> buf) override {
    std::size_t got = 0;
    // A stream read may return fewer bytes than asked, so this goes on until buf is full. On an
    // error the bytes already read are lost to the caller.
    while (got < buf.size()) {
      auto n = co_await st_->readSome(buf.subspan(got));
      if (!n) co_return std::move(n).error();
      got += *n;
    }
    co_return Status{};
  }
  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    co_return co_await st_->readSome(buf);
  }
  asio::awaitable<Status> write(std::span<const std::uint8_t> data) override {
    co_return co_await st_->write(common::ByteView(data.data(), data.size()));
  }
  asio::awaitable<void> close() override {
    st_->close();
    co_return;
  }
  // Ends the whole connection, including its datagrams and other streams, whereas close ends just
  // this stream.
  void abort() override { conn_->close(0, "lane closed"); }
  void setDeadline(std::chrono::steady_clock::time_point at) override { st_->setDeadline(at); }
  std::string carrier() const override { return "quic"; }
  std::string remote() const override {
    const auto ep = conn_->remoteEndpoint();
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

 private:
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::Stream> st_;
};

// Answers of one datagram, sealed and kept until the datagram loop sends them.
class QuicSink final : public ReplySink {
 public:
  // plain: kMaxReplyFrame bytes the caller keeps for its sinks.
  QuicSink(common::Aead& aead, std::size_t maxPayload, std::uint8_t* plain)
      : aead_(aead), maxPayload_(maxPayload), plain_(plain) {}
  std::uint8_t* plain() override { return plain_; }
  std::size_t maxPlain(const Live&) const override {
    return maxPayload_ > kDataHeaderSize + kDataTagSize ? maxPayload_ - kDataHeaderSize - kDataTagSize : 0;
  }
  bool emit(Live& s, std::size_t n) override {
    // The one scripted fault of datagram mode, for the client's IPv6 cap there.
    for (int i = 0; i < s.cfg.faults.ipv6Probes && s.cfg.tunnelIPv6; ++i) {
      for (const auto& p : ipv6Probes(*s.cfg.tunnelIPv6)) frames.push_back(s.sealCopy(aead_, s.cfg.id, p));
    }
    frames.push_back(s.sealCopy(aead_, s.cfg.id, common::ByteView(plain_, n)));
    return true;
  }
  std::vector<Bytes> frames;

 private:
  common::Aead& aead_;
  std::size_t maxPayload_;
  std::uint8_t* plain_;
};

// Sends a peer's queued frames in order, one task at a time.
// What is queued goes in runs, so small frames share packets and a run's packets leave
// together; a refused frame is dropped, the rest still go.
asio::awaitable<void> drainPeer(std::shared_ptr<QuicNode::Impl::Peer> p) {
  std::vector<Bytes> run;
  std::vector<ByteView> views;
  while (!p->out.empty()) {
    run.clear();
    views.clear();
    while (!p->out.empty() && run.size() < 64) {
      run.push_back(std::move(p->out.front()));
      p->out.pop_front();
    }
    for (const auto& f : run) views.emplace_back(f);
    std::size_t at = 0;
    while (at < views.size()) {
      auto sent = co_await p->conn->sendDatagrams(std::span<const ByteView>(views).subspan(at));
      at += sent.sent;
      if (at == views.size()) break;
      if (!common::Is(sent.status.error(), quic::ErrDatagramTooLarge)) {
        p->out.clear();
        break;
      }
      ++at;
    }
  }
  p->sending = false;
}

// The way back for what the forwarding TUN returns to datagram sessions: sealed on the
// forwarding thread, sent on the server's strand.
class QuicReturn final : public TunReturn {
 public:
  explicit QuicReturn(std::shared_ptr<QuicNode::Impl> node) : node_(std::move(node)) {}
  void send(Live& s, const PeerAddress&, bool v6, std::span<const ByteView> packets) override {
    auto p = node_->peerOf(s.cfg.id);
    if (!p) {
      s.packetsDropped.fetch_add(packets.size(), std::memory_order_relaxed);
      return;
    }
    // The forwarding thread's own buffer.
    QuicSink sink(s.txAead, p->maxPayload.load(std::memory_order_relaxed), plain_.data());
    const std::size_t sent = replyPackets(s, sink, v6, true, packets);
    if (sent) s.packetsReturned.fetch_add(sent, std::memory_order_relaxed);
    // The task owns the frames and a reference to the peer, so it stays valid if the session moves
    // to another connection before it runs.
    asio::post(node_->server->executor(), [p, frames = std::move(sink.frames)]() mutable {
      for (auto& f : frames) {
        // Bounds the queue at 4096 frames by giving up the oldest, so a slow connection loses
        // stale packets first.
        if (p->out.size() >= 4096) p->out.pop_front();
        p->out.push_back(std::move(f));
      }
      if (!p->sending && !p->out.empty()) {
        // Set before the spawn, so a second batch posted before the drain has begun does not start
        // another one.
        p->sending = true;
        asio::co_spawn(p->conn->executor(), drainPeer(p), asio::detached);
      }
    });
  }

 private:
  std::shared_ptr<QuicNode::Impl> node_;
  Bytes plain_ = Bytes(kMaxReplyFrame);
};

asio::awaitable<void> serveDatagrams(std::shared_ptr<QuicNode::Impl> node, std::shared_ptr<quic::Connection> conn) {
  // The session of the last datagram that opened. A run of datagrams for one session then needs a
  // single lookup.
  Live* cache = nullptr;
  Bytes plain(kMaxReplyFrame);
  for (;;) {
    auto got = co_await conn->receiveDatagram({});
    if (!got) co_return;
    ++node->datagrams;
    Bytes& d = *got;
    Live* s = nullptr;
    if (d.size() >= 4) {
      const std::uint32_t id = get32(d.data());
      s = cache && cache->cfg.id == id ? cache : node->sessions.find(id);
    }
    // The four bytes compared at offset 8 are C, 2, S and the literal's terminating zero.
    if (!s || d.size() < kDataHeaderSize + kDataTagSize || std::memcmp(d.data() + 8, "C2S", 4) != 0) {
      ++node->foreign;
      continue;
    }
    // A cheap early refusal that spares the decryption. The claim after a successful open is what
    // decides, since another carrier may take the session in between.
    const auto family = s->family.load(std::memory_order_relaxed);
    if (family != CarrierFamily::None && family != CarrierFamily::Quic) {
      ++node->foreign;
      continue;
    }
    const std::span<std::uint8_t> body(d.data() + kDataHeaderSize, d.size() - kDataHeaderSize);
    // Decrypts in place, with the header as additional data. The claim comes second, so a datagram
    // that fails to open cannot tie the session to QUIC.
    if (!s->rxAead.open(ByteView(d.data(), kDataHeaderSize), body, {}, body.data()) ||
        !s->claim(CarrierFamily::Quic)) {
      ++s->rejected;
      continue;
    }
    cache = s;
    {
      std::lock_guard lock(s->windowMu);
      // Consulted after the open, so a forged counter cannot move the window and shut out genuine
      // datagrams.
      if (!s->window.accept(get32(d.data() + 4))) {
        ++s->replayed;
        continue;
      }
    }
    ++s->opened;
    const std::size_t n = body.size() - kDataTagSize;
    if (n == 0) {
      ++s->rejected;
      continue;
    }
    // Reached after authentication and the replay check, so neither a forged nor a repeated
    // datagram can redirect the session's return traffic.
    node->notePeer(s->cfg.id, conn);
    QuicSink reply(s->rxAead, conn->maxDatagramPayload(), plain.data());
    node->sessions.handlePlaintext(*s, body.first(n), reply);
    // emit is not a coroutine and cannot await a send, so the replies are collected first and sent
    // here in order.
    for (const auto& f : reply.frames) {
      (void)co_await conn->sendDatagram(f);
    }
    node->sessions.changed();
  }
}

asio::awaitable<void> serveStreams(std::shared_ptr<QuicNode::Impl> node, std::shared_ptr<quic::Connection> conn) {
  for (;;) {
    auto st = co_await conn->acceptStream();
    if (!st) co_return;
    ++node->streams;
    auto ex = co_await asio::this_coro::executor;
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps its captures
    // alive while the coroutine runs.
    asio::co_spawn(ex, [node, conn, st = *st]() -> asio::awaitable<void> {
      QuicByteStream bs(conn, st);
      co_await node->streamLanes(bs);
    }, asio::detached);
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<QuicNode::Impl> node, std::shared_ptr<quic::Server> server) {
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    ++node->connections;
    auto conn = *c;
    node->log(fmt::format("data quic {}:{} connected", conn->remoteEndpoint().address().to_string(),
                          conn->remoteEndpoint().port()));
    asio::co_spawn(server->executor(), serveDatagrams(node, conn), asio::detached);
    asio::co_spawn(server->executor(), serveStreams(node, conn), asio::detached);
  }
}

}  // namespace

QuicNode::QuicNode(asio::any_io_executor ex, DataSessions& sessions, StreamHandler streamLanes, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), sessions, std::move(streamLanes), std::move(options))) {}

QuicNode::~QuicNode() { stop(); }

Status QuicNode::listen(const asio::ip::udp::endpoint& at) {
  quic::ServerOptions o;
  o.certFile = impl_->opts.certFile.string();
  o.keyFile = impl_->opts.keyFile.string();
  o.settings.alpn = "zrcore/1";
  o.settings.datagrams = impl_->opts.datagrams;
  o.settings.maxDatagramFrameSize = impl_->opts.maxDatagramFrame;
  o.settings.peerBidiStreams = 8;
  o.dropShare = impl_->opts.dropShare;
  auto s = quic::listen(impl_->ex, at, std::move(o));
  if (!s) return std::move(s).error();
  // Must be set before attachReturn, because QuicReturn::send posts to this server's executor.
  impl_->server = *s;
  impl_->sessions.attachReturn(CarrierFamily::Quic, std::make_shared<QuicReturn>(impl_));
  asio::co_spawn(impl_->server->executor(), acceptLoop(impl_, impl_->server), asio::detached);
  return {};
}

std::uint16_t QuicNode::port() const { return impl_->server ? impl_->server->port() : 0; }

// Returns before the close has run, as that happens on the server's strand. The captured pointer
// keeps the server alive until then. Without a successful listen it does nothing.
void QuicNode::stop() {
  if (!impl_->server) return;
  auto server = impl_->server;
  asio::post(server->executor(), [server] { server->close(); });
}

// Has no effect before listen succeeds; the starting share comes from the options.
void QuicNode::setDropShare(double share) {
  if (!impl_->server) return;
  auto server = impl_->server;
  asio::post(server->executor(), [server, share] { server->setDropShare(share); });
}

QuicNodeStats QuicNode::stats() const {
  // The counters are loaded one after another while the loops may be running, so they need not
  // belong to the same moment.
  return {impl_->connections.load(), impl_->datagrams.load(), impl_->foreign.load(), impl_->streams.load()};
}

}  // namespace testnode
