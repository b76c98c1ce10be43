// testnode/stream_node.cpp
#include "testnode/stream_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "common/net.h"
#include "testnode/stream_lane.h"

namespace testnode {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Accepts connections on the TCP data listener and runs those carrying session frames as lanes.
// serveData peeks at the first byte and hands TLS to the HTTPS node; the rest go to serveLane,
// which laneHandler also offers to other carriers. A LaneConnection opens its first frame before
// joining the session, then reads frames while the lane's writer sends, until one of them ends the
// other. Listener state belongs to one strand, each accepted connection has its own, and a
// session's lane list is shared under lanesMu. Call prepare and listen before start, which does
// nothing without a bound address.
struct StreamNode::Impl : std::enable_shared_from_this<StreamNode::Impl> {
  Impl(asio::any_io_executor ex, DataSessions& d, Options o)
      : sessions(d), opts(std::move(o)), strand(asio::make_strand(ex)), acceptor(strand), reopen(strand) {}

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
  // On the strand.
  void startAccepting();
  void refuse(std::chrono::milliseconds d);

  // A plain reference, while coroutines and posted handlers keep Impl alive past the StreamNode,
  // so the DataSessions object must outlive those too.
  DataSessions& sessions;
  Options opts;
  asio::strand<asio::any_io_executor> strand;  // the listener's
  tcp::acceptor acceptor;
  std::optional<tcp::endpoint> bound;  // the listener's address with its real port
  asio::steady_timer reopen;
  bool stopped = false;  // on the strand

  std::shared_ptr<HttpsSplitNode> https;  // none without a certificate

  // Atomic because connections count on their own strands while stats() reads from the caller's
  // thread.
  std::atomic<std::uint64_t> connections{0}, foreignFrames{0}, badLengths{0};
};

namespace {

// One stream connection of a session: joins the session at its first frame, then reads its
// frames while the lane's writer sends what is queued for it.
class LaneConnection {
 public:
  LaneConnection(std::shared_ptr<StreamNode::Impl> node, ByteStream& stream)
      : node_(std::move(node)), stream_(stream), who_(fmt::format("data {} {}", stream.carrier(), stream.remote())) {}

  asio::awaitable<void> serve();

 private:
  enum class Verdict { Handled, Skipped, Close };

  // The session the first frame names, unless it is reached over UDP.
  bool find(std::span<std::uint8_t> frame);
  // Joins the session's lanes; false when it has its maximum.
  bool join(asio::any_io_executor ex);
  Verdict open(std::span<std::uint8_t> frame, std::span<std::uint8_t>& plain);
  void respond(std::span<std::uint8_t> plain);
  Verdict handle(std::span<std::uint8_t> frame);
  void scriptedFault();
  asio::awaitable<void> readLoop();
  void end(std::string_view why);

  std::shared_ptr<StreamNode::Impl> node_;
  ByteStream& stream_;
  std::string who_;
  FrameReader reader_;
  Live* s_ = nullptr;
  std::optional<common::Aead> aead_;  // this connection's: frames are opened on its strand
  std::shared_ptr<Lane> lane_;
  int position_ = 0;  // in the session's lanes when it joined
  LaneSink sink_;
  std::string why_;  // why the connection ended, for the log
};

LaneConnection::Verdict LaneConnection::open(std::span<std::uint8_t> f, std::span<std::uint8_t>& plain) {
  switch (openClientFrame(*s_, *aead_, f, plain)) {
    case FrameVerdict::Handled:
      return Verdict::Handled;
    case FrameVerdict::Skipped:
      return Verdict::Skipped;
    case FrameVerdict::Foreign:
      ++node_->foreignFrames;
      why_ = "a frame of another session, or of one reached over UDP";
      return Verdict::Close;
    case FrameVerdict::Rejected:
      break;
  }
  why_ = "a frame that does not open";
  return Verdict::Close;
}

bool LaneConnection::find(std::span<std::uint8_t> frame) {
  if (frame.size() >= 4) s_ = node_->sessions.find(get32(frame.data()));
  // Only an early check: a session no carrier has claimed yet passes here, and openClientFrame
  // makes the claim once the frame authenticates. A frame under four bytes leaves s_ null and
  // counts as foreign.
  if (!s_ || s_->family.load() == CarrierFamily::Datagram) {
    ++node_->foreignFrames;
    s_ = nullptr;
    return false;
  }
  const auto& cfg = s_->cfg;
  auto aead = common::Aead::create(cfg.aes128 ? common::AeadKind::Aes128Gcm : common::AeadKind::ChaCha20Poly1305,
                                   common::ByteView(cfg.key).first(cfg.aes128 ? 16 : 32));
  if (!aead) return false;
  aead_.emplace(std::move(*aead));
  return true;
}

bool LaneConnection::join(asio::any_io_executor ex) {
  lane_ = std::make_shared<Lane>(std::move(ex), s_->cfg.replies.streamWrites, Lane::Body::Plain);
  bool joined = false;
  {
    std::lock_guard lock(s_->lanesMu);
    if (int(s_->lanes.size()) >= s_->cfg.faults.lanes.max) {
      ++s_->lanesRefused;
    } else {
      position_ = int(s_->lanes.size());
      s_->lanes.push_back(lane_);
      ++s_->lanesAccepted;
      lane_->setCut([this] { stream_.abort(); });
      joined = true;
    }
  }
  node_->sessions.changed();
  return joined;
}

void LaneConnection::respond(std::span<std::uint8_t> plain) {
  // Answers are forced into the queue even when it is full. readLoop waits for room before the
  // next frame, so the queue passes its limit by no more than one frame's answers.
  sink_.target(lane_.get(), &*aead_, true);
  node_->sessions.handlePlaintext(*s_, plain, sink_);
  scriptedFault();
  node_->sessions.changed();
}

LaneConnection::Verdict LaneConnection::handle(std::span<std::uint8_t> frame) {
  std::span<std::uint8_t> plain;
  const Verdict v = open(frame, plain);
  // A replayed frame gets no answer, but its Skipped verdict lets the connection go on.
  if (v == Verdict::Handled) respond(plain);
  return v;
}

// The account's lane fault, once per session: after so many frames, close one lane or all,
// and refuse new connections for a while.
void LaneConnection::scriptedFault() {
  const LaneFaults& f = s_->cfg.faults.lanes;
  // The count is the session's, not this lane's: with after at 50 and two lanes, 20 frames on one
  // and 30 on the other trigger the fault. Zero turns it off.
  if (f.after == 0 || s_->opened.load(std::memory_order_relaxed) < f.after) return;
  std::vector<std::shared_ptr<Lane>> victims;
  {
    std::lock_guard lock(s_->lanesMu);
    // Several lanes' readers can pass the threshold at once; the flag, tested and set under
    // lanesMu, lets one of them act.
    if (s_->laneFaultDone) return;
    if (f.killAll) {
      victims = s_->lanes;
    } else if (std::size_t(f.kill) < s_->lanes.size()) {
      victims.push_back(s_->lanes[std::size_t(f.kill)]);
    }
    // The flag stays unset here, so later frames try again. A kill of 2 waits until a third lane
    // has joined.
    if (victims.empty()) return;  // the lane is not there yet
    s_->laneFaultDone = true;
  }
  s_->lanesKilled.fetch_add(victims.size());
  node_->log(fmt::format("session {:08x}: fault closes {} lane(s)", s_->cfg.id, victims.size()));
  // The listener closes before the lanes do, so a client that redials at once is refused.
  asio::post(node_->strand, [node = node_, victims = std::move(victims), refuse = f.refuse] {
    if (refuse.count() > 0) node->refuse(refuse);
    for (const auto& v : victims) v->kill();
  });
}

asio::awaitable<void> LaneConnection::readLoop() {
  for (;;) {
    const StallFault& stall = s_->cfg.faults.stall;
    if (stall.after > 0 && position_ == stall.lane && s_->opened.load() >= stall.after) {
      // The connection stays open and nothing more is read from it.
      node_->log(fmt::format("{}: fault stops reading session {:08x}", who_, s_->cfg.id));
      asio::steady_timer hold(co_await asio::this_coro::executor);
      hold.expires_after(stall.hold);
      boost::system::error_code ec;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      why_ = "the stall fault's hold ended";
      break;
    }
    auto frame = co_await reader_.next(stream_);
    if (!frame) {
      if (reader_.badSize()) ++node_->badLengths;
      why_ = frame.error().message();
      break;
    }
    if (handle(*frame) == Verdict::Close) break;
    co_await lane_->roomLeft();
  }
  lane_->close();
  stream_.abort();
}

asio::awaitable<void> LaneConnection::serve() {
  auto first = co_await reader_.next(stream_);
  if (!first) {
    if (reader_.badSize()) {
      ++node_->badLengths;
      node_->log(fmt::format("{}: {}; closing", who_, first.error().message()));
    }
    co_return;
  }
  if (!find(*first)) {
    node_->log(fmt::format("{}: a frame of no session reached over streams; closing", who_));
    co_return;
  }
  // A connection joins only with a frame that opens.
  std::span<std::uint8_t> plain;
  // A replayed first frame gives Skipped, not Close: it authenticated, so the connection still
  // joins, but it gets no answer.
  const Verdict v = open(*first, plain);
  if (v == Verdict::Close) {
    node_->log(fmt::format("{}: {}; closing", who_, why_));
    co_return;
  }
  // The lane gets this coroutine's executor, so its signals and a posted kill run where the
  // connection itself runs.
  if (!join(co_await asio::this_coro::executor)) {
    node_->log(fmt::format("{}: session {:08x} has its {} lanes; closing", who_, s_->cfg.id,
                           s_->cfg.faults.lanes.max));
    co_return;
  }
  std::size_t live;
  {
    std::lock_guard lock(s_->lanesMu);
    live = s_->lanes.size();
  }
  node_->log(fmt::format("{}: joined session {:08x} (live {})", who_, s_->cfg.id, live));
  // The answer needs the lane that join() made. It waits in the queue until writeLoop starts on
  // the next line.
  if (v == Verdict::Handled) respond(plain);
  // The operator waits for both loops, so each has to end the other: the reader closes the lane,
  // and the writer aborts the stream.
  co_await (readLoop() && lane_->writeLoop(stream_));
  end(why_.empty() ? "closed" : why_);
}

void LaneConnection::end(std::string_view why) {
  if (stream_.closedWithEmptyCloseFrame()) ++s_->closeFrames;
  lane_->close();
  lane_->setCut(nullptr);
  stream_.abort();
  std::size_t live;
  {
    std::lock_guard lock(s_->lanesMu);
    std::erase(s_->lanes, lane_);
    live = s_->lanes.size();
  }
  node_->sessions.changed();
  node_->log(fmt::format("{}: left session {:08x}: {} (live {})", who_, s_->cfg.id, why, live));
}

asio::awaitable<void> serveLane(std::shared_ptr<StreamNode::Impl> node, ByteStream& stream) {
  // The connection's state is large (a frame buffer and a reply buffer): on the heap.
  auto c = std::make_unique<LaneConnection>(std::move(node), stream);
  co_await c->serve();
}

// A connection of the TCP data listener: a TLS record starts with 0x16, a lane's first
// length prefix with 0x00.
asio::awaitable<void> serveData(std::shared_ptr<StreamNode::Impl> node, tcp::socket sock) {
  ++node->connections;
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::uint8_t first = 0;
  // Peeking leaves the byte in the socket, so the TLS handshake or the frame reader still sees the
  // stream from its start. A lane's first byte is 0 because the largest valid length, 2097152, is
  // 0x00200000.
  co_await sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (first == 0x16) {
    // Without a certificate there is no HTTPS node, and a TLS connection is simply dropped.
    if (node->https) co_await node->https->serve(std::move(sock));
    co_return;
  }
  auto stream = makeTcpStream(std::move(sock));
  co_await serveLane(node, *stream);
  co_await stream->close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<StreamNode::Impl> node) {
  for (;;) {
    boost::system::error_code ec;
    // Each socket gets a new strand on the underlying executor, so connections can run in parallel
    // and do not hold up the listener.
    tcp::socket sock = co_await node->acceptor.async_accept(asio::make_strand(node->strand.get_inner_executor()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    // refuse() and stop() end this loop by closing the acceptor. After a refusal the timer starts
    // a new loop, so this one must not carry on.
    if (ec == asio::error::operation_aborted || !node->acceptor.is_open()) co_return;
    if (ec) continue;
    // Taken before the call below, because arguments have no fixed order of evaluation and the
    // socket could be moved from first.
    const auto ex = sock.get_executor();
    asio::co_spawn(ex, serveData(node, std::move(sock)), asio::detached);
  }
}

}  // namespace

void StreamNode::Impl::startAccepting() {
  asio::co_spawn(strand, acceptLoop(shared_from_this()), asio::detached);
}

void StreamNode::Impl::refuse(std::chrono::milliseconds d) {
  if (stopped || !bound) return;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  log(fmt::format("tcp data listener refuses connections for {} ms", d.count()));
  // Setting a new expiry cancels the pending wait, whose handler then returns on its error. A
  // refusal of 500 ms followed by one of 200 ms ends 200 ms after the second.
  reopen.expires_after(d);
  reopen.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopped) return;
    // Uses the address saved by listen(), so clients find the same port again even when port 0 was
    // asked for at first.
    if (auto st = openAcceptor(self->acceptor, *self->bound, "tcp data"); !st) {
      self->log(st.error().message());
      return;
    }
    self->log("tcp data listener accepts again");
    self->startAccepting();
  });
}

StreamNode::StreamNode(asio::any_io_executor ex, DataSessions& sessions, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), sessions, std::move(options))) {
  sessions.attachReturn(CarrierFamily::Stream, makeLaneReturn());
}

// The stop is only posted, so the acceptor may close after the destructor returns; the handler
// keeps Impl alive. Connections already accepted are not cut.
StreamNode::~StreamNode() { stop(); }

common::Status StreamNode::prepare() {
  auto& o = impl_->opts;
  // No certificate is not an error: https stays null and only plain lanes are served.
  if (o.certFile.empty()) return {};
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(o.certFile.string(), ec);
  if (ec) return common::Errorf("tls certificate {}: {}", o.certFile.string(), ec.message());
  ctx->use_private_key_file(o.keyFile.string(), asio::ssl::context::pem, ec);
  if (ec) return common::Errorf("tls key {}: {}", o.keyFile.string(), ec.message());
  selectHttp11(*ctx);
  impl_->https = std::make_shared<HttpsSplitNode>(impl_->sessions, std::move(ctx),
                                                  HttpsSplitNode::Options{o.httpsHost, o.log});
  return {};
}

common::Status StreamNode::listen(const tcp::endpoint& at) {
  if (auto st = openAcceptor(impl_->acceptor, at, "tcp data"); !st) return st;
  boost::system::error_code ec;
  impl_->bound = impl_->acceptor.local_endpoint(ec);
  return {};
}

void StreamNode::start() {
  // Without a successful listen() nothing is accepted, but lanes still work through laneHandler().
  if (impl_->bound) asio::post(impl_->strand, [self = impl_] { self->startAccepting(); });
}

void StreamNode::stop() {
  asio::post(impl_->strand, [self = impl_] {
    self->stopped = true;
    self->reopen.cancel();
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
}

std::uint16_t StreamNode::port() const { return impl_->bound ? impl_->bound->port() : 0; }

StreamHandler StreamNode::laneHandler() {
  // The handler shares ownership of Impl. The stream is passed by reference, so the caller must
  // keep it until the coroutine ends.
  return [node = impl_](ByteStream& stream) { return serveLane(node, stream); };
}

bool StreamNode::killLane(std::uint32_t session, std::size_t index) {
  auto s = impl_->sessions.share(session);
  if (!s) return false;
  std::shared_ptr<Lane> victim;
  {
    std::lock_guard lock(s->lanesMu);
    // The index follows the order of joining and shifts when a lane leaves: once lane 0 is gone,
    // the former lane 1 is lane 0.
    if (index >= s->lanes.size()) return false;
    victim = s->lanes[index];
  }
  // Only posts the cut, so a true result means it was requested; the lane leaves the list later,
  // in end().
  victim->kill();
  ++s->lanesKilled;
  impl_->sessions.changed();
  return true;
}

std::size_t StreamNode::killLanes(std::uint32_t session) {
  auto s = impl_->sessions.share(session);
  if (!s) return 0;
  std::vector<std::shared_ptr<Lane>> victims;
  {
    std::lock_guard lock(s->lanesMu);
    victims = s->lanes;
  }
  for (const auto& v : victims) v->kill();
  s->lanesKilled.fetch_add(victims.size());
  impl_->sessions.changed();
  return victims.size();
}

void StreamNode::refuseFor(std::chrono::milliseconds d) {
  std::promise<void> done;
  // Capturing done by reference works because the caller waits below until it is set. Calling this
  // on the strand, or on the only thread running the executor, would block forever.
  asio::post(impl_->strand, [self = impl_, d, &done] {
    self->refuse(d);
    done.set_value();
  });
  done.get_future().wait();
}

bool StreamNode::setHttps(std::uint32_t session, const HttpsSettings& https) {
  return impl_->sessions.setHttps(session, https);
}

StreamStats StreamNode::stats() const {
  // Three separate loads, so the numbers need not belong to the same instant.
  return StreamStats{impl_->connections.load(), impl_->foreignFrames.load(), impl_->badLengths.load()};
}

}  // namespace testnode
