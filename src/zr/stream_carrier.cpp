// src/zr/stream_carrier.cpp
#include "zr/stream_carrier.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/async.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "zr/control_channel.h"
#include "zr/session.h"
#include "zr/session_cipher.h"
#include "zr/upload_lanes.h"
#include "zr/ws_client.h"

namespace zr {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;
using namespace std::chrono;

namespace {

// Guards g_redialDelays, which redial tasks read and setLaneRedialDelaysForTesting writes.
std::mutex g_delaysMu;
std::vector<milliseconds> g_redialDelays;  // empty: the defaults

// Returns a copy, so redialLane can walk the list across its suspensions without holding the lock.
// A list set meanwhile applies from the next redial on.
std::vector<milliseconds> redialDelays() {
  std::lock_guard lock(g_delaysMu);
  if (!g_redialDelays.empty()) return g_redialDelays;
  return {1s, 2s, 4s, 8s, 15s, 30s};
}

std::atomic<std::int64_t> g_stallLimitMs{0};  // 0: kWriteStallLimit

steady_clock::duration writeStallLimit() {
  const auto ms = g_stallLimitMs.load();
  return ms > 0 ? steady_clock::duration(milliseconds(ms)) : steady_clock::duration(kWriteStallLimit);
}

Error writeStalled() {
  const auto limit = duration_cast<milliseconds>(writeStallLimit());
  return Error(common::ErrTimeout, fmt::format("data write stalled for {}", common::formatDuration(limit)));
}

// Calls onStall once a write has been under way for the stall limit. One timer for all the
// connection's writes: it is armed when a write begins and none is armed, and on expiry
// looks at the write under way then, so a write costs two clock reads, not a timer.
class WriteStallGuard {
  struct State {
    explicit State(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    steady_clock::time_point started{};  // zero: no write under way
    bool armed = false;
    bool stopped = false;
    std::function<void()> onStall;
  };

 public:
  WriteStallGuard(const Strand& strand, std::function<void()> onStall) : st_(std::make_shared<State>(strand)) {
    st_->onStall = std::move(onStall);
  }
  ~WriteStallGuard() { stop(); }
  WriteStallGuard(const WriteStallGuard&) = delete;
  WriteStallGuard& operator=(const WriteStallGuard&) = delete;

  void begin() {
    if (st_->stopped) return;
    st_->started = steady_clock::now();
    if (!st_->armed) arm(st_, st_->started + writeStallLimit());
  }
  void end() { st_->started = {}; }
  void stop() {
    st_->stopped = true;
    st_->timer.cancel();
  }
  // After a redial: the lane's new connection is watched again.
  void resume() { st_->stopped = false; }

 private:
  static void arm(const std::shared_ptr<State>& st, steady_clock::time_point at) {
    st->armed = true;
    st->timer.expires_at(at);
    st->timer.async_wait([weak = std::weak_ptr<State>(st)](boost::system::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      (void)ec;  // a cancel by stop() finds stopped set; one followed by resume() re-arms
      s->armed = false;
      if (s->stopped || s->started == steady_clock::time_point{}) return;
      const auto due = s->started + writeStallLimit();
      if (steady_clock::now() < due) {
        arm(s, due);
        return;
      }
      s->started = {};
      s->stopped = true;
      s->onStall();
    });
  }

  std::shared_ptr<State> st_;
};

// Big-endian, the order StreamFrameReader::read decodes: a frame of 300 bytes gets the prefix 00
// 00 01 2C.
std::array<std::uint8_t, 4> lengthPrefix(std::size_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// A default-constructed time point stands for "no deadline".
bool zeroTime(steady_clock::time_point t) { return t == steady_clock::time_point{}; }

// Keep-alive every 15 s and 4 MiB buffers. Linux caps the plain buffer options far lower
// and turns off its own buffer tuning once they are set, so there only the privileged
// form is used; without the privilege the kernel's tuning is left alone.
void tuneLaneSocket(tcp::socket& sock) {
  // Socket options are best effort: ec is passed so that a refusal does not throw, and its value
  // is not looked at.
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  const auto fd = sock.native_handle();
  const int secs = int(duration_cast<seconds>(kLaneKeepAlive).count());
#ifdef _WIN32
  // Windows takes both keep-alive times in milliseconds, hence the factor of 1000; the options in
  // the other branch take seconds.
  tcp_keepalive ka{1, ULONG(secs * 1000), ULONG(secs * 1000)};
  DWORD ret = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
  const int buf = kLaneSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
#else
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
  const int buf = kLaneSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
#endif
#endif
  // writeFrame depends on this: its direct write_some has to report would_block when the send
  // buffer is full, not block the thread that runs the strand.
  sock.non_blocking(true, ec);
}

class TcpStreamConn final : public StreamConn {
 public:
  explicit TcpStreamConn(tcp::socket sock)
      : sock_(std::move(sock)), deadline_(sock_.get_executor(), [this] {
          boost::system::error_code ignored;
          sock_.cancel(ignored);
        }) {
    boost::system::error_code ec;
    const auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = common::ipv4Of(ep.address());
  }

  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    if (deadline_.expired()) co_return Error(common::ErrTimeout, "read tcp: i/o timeout");
    boost::system::error_code ec;
    const std::size_t n =
        co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "read tcp");
    co_return n;
  }

  // Tries a direct write of prefix and frame first and suspends only when the socket takes less
  // than the total, so the usual small frame is sent without a copy. frame is a reference because
  // it is repointed at spill once the bytes are copied; a caller that retries then still has valid
  // data.
  asio::awaitable<common::Status> writeFrame(common::ByteView prefix, common::ByteView& frame,
                                             common::Bytes& spill) override {
    if (deadline_.expired()) co_return Error(common::ErrTimeout, "write tcp: i/o timeout");
    const std::size_t total = prefix.size() + frame.size();
    const std::array<asio::const_buffer, 2> both{asio::buffer(prefix.data(), prefix.size()),
                                                 asio::buffer(frame.data(), frame.size())};
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(both, ec);
    // A full send buffer is no failure: nothing was taken, so all of the bytes go to the waiting
    // write below.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      n = 0;
    }
    if (ec) co_return common::ioError(ec, &deadline_, "write tcp");
    if (n == total) co_return common::Status{};
    // The rest waits for room: the frame must outlive this suspension.
    if (frame.data() != spill.data()) {
      // Skipped when frame already points into spill, since assigning a vector from its own range
      // is not allowed.
      spill.assign(frame.begin(), frame.end());
      frame = spill;
    }
    // The prefix is copied as well, so the waiting write does not depend on the caller's view. The
    // prefix must be at most four bytes long, as lengthPrefix makes it.
    std::array<std::uint8_t, 4> head{};
    std::memcpy(head.data(), prefix.data(), std::min<std::size_t>(prefix.size(), 4));
    // Splits the n bytes already sent between prefix and frame. With a 4-byte prefix and a
    // 1400-byte frame, n = 1000 gives headDone 4 and frameDone 996, leaving 0 + 404 bytes; n = 2
    // gives 2 and 0, leaving 2 + 1400.
    const std::size_t headDone = std::min(n, prefix.size());
    const std::size_t frameDone = n - headDone;
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(head.data() + headDone, prefix.size() - headDone),
        asio::buffer(frame.data() + frameDone, frame.size() - frameDone)};
    const std::size_t w = co_await asio::async_write(sock_, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "write tcp");
    if (w != total - n) co_return Error("short write");
    co_return common::Status{};
  }

  // May be called repeatedly. Closing also ends reads and writes still pending on the socket with
  // an error.
  void close() override {
    boost::system::error_code ignored;
    if (sock_.is_open()) sock_.close(ignored);
  }

  void setDeadline(steady_clock::time_point t) override {
    if (zeroTime(t)) deadline_.clear();
    else deadline_.set(t);
  }

  std::optional<asio::ip::address_v4> remoteIPv4() const override { return remote_; }

 private:
  // Declared before deadline_, which is built from this socket's executor.
  tcp::socket sock_;
  common::ConnDeadline deadline_;
  std::optional<asio::ip::address_v4> remote_;
};

// Each write is one binary message: the prefix and the frame travel as two.
class WsStreamConn final : public StreamConn {
 public:
  explicit WsStreamConn(std::shared_ptr<WsConn> ws) : ws_(std::move(ws)) {
    const std::string remote = ws_->remoteAddr();
    if (auto hp = common::splitHostPort(remote)) {
      boost::system::error_code ec;
      const auto a = asio::ip::make_address(std::string(hp->host), ec);
      if (!ec) remote_ = common::ipv4Of(a);
    }
  }

  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    co_return co_await ws_->read(buf);
  }

  // Copies the frame up front, because the caller's view is valid only until the first suspension
  // and the prefix message may already suspend. If the prefix fails, the frame is not sent.
  asio::awaitable<common::Status> writeFrame(common::ByteView prefix, common::ByteView& frame,
                                             common::Bytes& spill) override {
    // The connection's own write lock may make the first message wait.
    if (frame.data() != spill.data()) {
      spill.assign(frame.begin(), frame.end());
      frame = spill;
    }
    std::array<std::uint8_t, 4> head{};
    std::memcpy(head.data(), prefix.data(), std::min<std::size_t>(prefix.size(), 4));
    if (auto st = co_await ws_->write(common::ByteView(head.data(), prefix.size())); !st) co_return st;
    co_return co_await ws_->write(frame);
  }

  // The node hears a close frame; the reader ends at once.
  void close() override { WsConn::closeWithin(ws_, kWSCloseWithin); }
  void setDeadline(steady_clock::time_point t) override { ws_->setDeadline(t); }
  std::optional<asio::ip::address_v4> remoteIPv4() const override { return remote_; }

 private:
  std::shared_ptr<WsConn> ws_;
  std::optional<asio::ip::address_v4> remote_;
};

// Serialises frame writes on one connection across suspensions. Used on one strand only.
class StrandLock {
 public:
  // Room for one token lets unlock hand over ownership without suspending, even if no receive is
  // pending at that moment.
  explicit StrandLock(const Strand& strand) : ch_(strand, 1) {}
  // Does not suspend, so a caller that succeeds here can still use a view that is valid only until
  // its first suspension.
  bool tryLock() {
    if (held_) return false;
    held_ = true;
    return true;
  }
  asio::awaitable<void> lock() {
    if (tryLock()) co_return;
    ++waiters_;
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));  // ownership handed over
  }
  // With a waiter present, held_ stays true while ownership passes on, so a newcomer's tryLock
  // cannot slip in before the waiter resumes. Example: A holds and B waits; A's unlock takes
  // waiters_ from 1 to 0 and wakes B as owner, and B's unlock then clears held_.
  void unlock() {
    if (waiters_ > 0) {
      --waiters_;
      ch_.try_send(boost::system::error_code{});
    } else {
      held_ = false;
    }
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
  bool held_ = false;
  int waiters_ = 0;
};

// Writes one stream frame under lock. frame is valid until the first suspension; spill
// keeps a copy from then on.
asio::awaitable<common::Status> lockedWrite(StrandLock& lock, StreamConn& conn, common::ByteView& frame,
                                            common::Bytes& spill, WriteStallGuard& stall) {
  if (!lock.tryLock()) {
    if (frame.data() != spill.data()) {
      spill.assign(frame.begin(), frame.end());
      frame = spill;
    }
    co_await lock.lock();
  }
  const auto prefix = lengthPrefix(frame.size());
  stall.begin();
  auto st = co_await conn.writeFrame(prefix, frame, spill);
  stall.end();
  lock.unlock();
  co_return st;
}

// Applies the same bounds as StreamFrameReader::read: the reader treats a length of zero or above
// kMaxStreamFrame as an error that ends the stream, so such a frame must not be sent.
common::Status checkFrameSize(std::size_t n) {
  if (n == 0 || n > kMaxStreamFrame) return invalidDataFrameSize(n);
  return {};
}

// A single TCP lane or the WebSocket stream: written under one lock, read directly.
class SingleStreamCarrier final : public Carrier {
 public:
  SingleStreamCarrier(Strand strand, std::unique_ptr<StreamConn> conn)
      : strand_(std::move(strand)),
        conn_(std::move(conn)),
        writeLock_(strand_),
        stall_(strand_,
               [this] {
                 // The stream may be cut inside a frame: nothing can follow on it.
                 failed_ = writeStalled();
                 conn_->close();
               }),
        server_(conn_->remoteIPv4()) {}

  asio::awaitable<common::Status> send(common::ByteView frame) override {
    expectOnStrand(strand_, "stream send");
    if (auto st = checkFrameSize(frame.size()); !st) co_return st;
    if (failed_) co_return *failed_;
    common::Bytes spill;
    auto st = co_await lockedWrite(writeLock_, *conn_, frame, spill, stall_);
    if (!st && failed_) co_return *failed_;
    co_return st;
  }

  asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) override {
    expectOnStrand(strand_, "stream read");
    for (;;) {
      auto frame = co_await reader_.read(*conn_);
      if (!frame) {
        if (failed_) co_return *failed_;
        co_return std::move(frame).error();
      }
      auto plain = opener.decrypt(*frame);
      if (!plain) {
        if (common::Is(plain.error(), ErrFrameReplayed)) continue;
        co_return std::move(plain).error();
      }
      if (plain->empty()) co_return Error("empty frame");
      co_return *plain;
    }
  }

  void setDeadline(steady_clock::time_point t) override {
    expectOnStrand(strand_, "stream deadline");
    conn_->setDeadline(t);
  }

  common::Status close() override {
    expectOnStrand(strand_, "stream close");
    stall_.stop();
    conn_->close();
    return {};
  }

  std::optional<asio::ip::address_v4> serverIPv4() const override { return server_; }
  int liveLanes() const override { return 1; }
  int dataLanes() const override { return 1; }

 private:
  Strand strand_;
  std::unique_ptr<StreamConn> conn_;
  StreamFrameReader reader_;
  StrandLock writeLock_;
  WriteStallGuard stall_;
  std::optional<Error> failed_;  // a stalled write failed the carrier
  std::optional<asio::ip::address_v4> server_;
};

// Several TCP lanes: frames of one flow keep to one lane; each lane has its reader task
// feeding one queue; a lane that dies is redialled in the background while others live.
class LanesCarrier final : public Carrier, public std::enable_shared_from_this<LanesCarrier> {
  // A lane's connection and its reader, swapped together by a redial.
  struct Link {
    // Held through a shared_ptr so a reader or writer that is still suspended on the old
    // connection keeps it alive after a redial has replaced it. The reader goes with it because
    // leftover bytes of the old stream must not be parsed as part of the new one.
    std::unique_ptr<StreamConn> conn;
    StreamFrameReader reader;
  };
  struct Lane {
    Lane(int i, const Strand& strand, std::unique_ptr<StreamConn> c, std::function<void()> onStall)
        : index(i), link(std::make_shared<Link>()), writeLock(strand), stall(strand, std::move(onStall)),
          redialTimer(strand) {
      link->conn = std::move(c);
    }
    int index;
    std::shared_ptr<Link> link;
    StrandLock writeLock;
    WriteStallGuard stall;
    std::atomic<bool> dead{false};
    std::uint64_t gen = 0;  // bumped by each redial
    asio::steady_timer redialTimer;
  };
  // A sealed frame from a lane, or the error that ended the last live lane.
  struct RxItem {
    // Together with gen this tells which connection of which lane a frame came from, so a late bad
    // frame is not blamed on a newer connection.
    int lane = 0;
    std::uint64_t gen = 0;
    common::Bytes frame;
    common::Status err;  // not an optional: GCC 12 with sanitizers warns on its string
  };
  using RxChannel = asio::experimental::channel<void(boost::system::error_code, RxItem)>;

 public:
  LanesCarrier(Strand strand, std::vector<std::unique_ptr<StreamConn>> conns, std::string host,
               std::uint16_t port, FrameSealer seal)
      : strand_(std::move(strand)),
        host_(std::move(host)),
        port_(port),
        seal_(std::move(seal)),
        deadline_(strand_, [this] { recvCancel_.emit(asio::cancellation_type::terminal); }) {
    server_ = conns.front()->remoteIPv4();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // A stalled write kills its lane; the frame is retried on another.
      lanes_.push_back(std::make_unique<Lane>(int(i), strand_, std::move(conns[i]),
                                              [this, i] { laneDied(*lanes_[i], writeStalled()); }));
    }
  }

  std::size_t uploadLanes() const override { return lanes_.size(); }

  // Starts at lane 0, but like other sends it may move to another live lane.
  asio::awaitable<common::Status> send(common::ByteView frame) override { return sendOnLane(frame, 0); }

  asio::awaitable<common::Status> sendOnLane(common::ByteView frame, std::size_t start) override {
    expectOnStrand(strand_, "lane send");
    if (auto st = checkFrameSize(frame.size()); !st) co_return st;
    auto self = shared_from_this();
    common::Bytes spill;
    std::optional<Error> last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int i = pickLiveLane(start % lanes_.size(), lanes_.size(), [this](std::size_t k) { return lanes_[k]->dead.load(); });
      if (i < 0) co_return last ? *last : Error("tcp data connection is not established: all lanes are dead");
      if (deadline_.expired()) co_return Error(common::ErrTimeout, "write tcp: i/o timeout");
      Lane& lane = *lanes_[std::size_t(i)];
      std::shared_ptr<Link> link = lane.link;
      common::Status st = common::Errorf("lane {} has no connection", i);
      if (link && link->conn) st = co_await lockedWrite(lane.writeLock, *link->conn, frame, spill, lane.stall);
      if (st) co_return st;
      if (lane.link == link) laneDied(lane, st.error());
      last = std::move(st).error();
    }
    co_return *last;
  }

  // The first call starts the lane readers; from then on frames come from the shared queue. One
  // call at a time: recvCancel_ has a single slot, so a second pending receive would replace the
  // first one's cancellation.
  asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) override {
    expectOnStrand(strand_, "lane read");
    if (!rx_) startFanIn();
    for (;;) {
      // The deadline callback reaches only a receive that is already pending, so an expiry between
      // two receives has to be noticed here.
      if (deadline_.expired()) co_return Error(common::ErrTimeout, "read tcp: i/o timeout");
      boost::system::error_code ec;
      RxItem item = co_await rx_->async_receive(
          asio::bind_cancellation_slot(recvCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
      // The receive ends with an error when the deadline cancels it or when close() closes the
      // queue; the latter is reported as end of stream.
      if (ec) {
        if (deadline_.expired()) co_return Error(common::ErrTimeout, "read tcp: i/o timeout");
        co_return Error(common::ErrEOF);
      }
      if (!item.err) co_return std::move(item.err).error();
      auto plain = opener.decrypt(item.frame);
      // The buffer goes back to the pool whether or not the frame opened.
      recycle(std::move(item.frame));
      if (plain && !plain->empty()) co_return *plain;
      if (!plain && common::Is(plain.error(), ErrFrameReplayed)) continue;
      Error err = plain ? Error("empty frame") : std::move(plain).error();
      Lane& lane = *lanes_[std::size_t(item.lane)];
      // A bad frame costs its lane, not the session, as long as other lanes live. A frame read at
      // gen 0 is ignored here once the lane has been redialled to gen 1. The error is returned
      // when this call killed the last live lane.
      if (lane.gen == item.gen && laneDied(lane, err) && liveLanes() == 0) co_return err;
    }
  }

  // Reads lane 0 directly, so a probe can finish without starting the lane readers. Bytes buffered
  // beyond the probe frame stay in the link's reader, where laneReadLoop later finds them.
  asio::awaitable<common::Result<common::ByteView>> readProbe(FrameOpener& opener) override {
    expectOnStrand(strand_, "lane probe read");
    if (rx_) co_return co_await readPlain(opener);
    std::shared_ptr<Link> link = lanes_.front()->link;
    for (;;) {
      auto frame = co_await link->reader.read(*link->conn);
      if (!frame) co_return std::move(frame).error();
      auto plain = opener.decrypt(*frame);
      if (!plain) {
        if (common::Is(plain.error(), ErrFrameReplayed)) continue;
        co_return std::move(plain).error();
      }
      if (plain->empty()) co_return Error("empty frame");
      co_return *plain;
    }
  }

  void setDeadline(steady_clock::time_point t) override {
    expectOnStrand(strand_, "lane deadline");
    if (zeroTime(t)) deadline_.clear();
    else deadline_.set(t);
    // Once the lane readers run, a deadline bounds the wait for the next frame only: it
    // must not make live lanes die.
    if (!rx_) {
      // Before the fan-in starts, readProbe waits on a lane's own socket, so the deadline has to
      // be set there as well.
      for (auto& lane : lanes_) lane->link->conn->setDeadline(t);
    }
  }

  common::Status close() override {
    expectOnStrand(strand_, "lane close");
    if (closed_.exchange(true)) return {};
    if (rx_) rx_->close();
    for (auto& lane : lanes_) {
      lane->redialTimer.cancel();
      lane->stall.stop();
      lane->link->conn->close();
    }
    return {};
  }

  std::optional<asio::ip::address_v4> serverIPv4() const override { return server_; }

  int liveLanes() const override {
    int live = 0;
    for (const auto& lane : lanes_) live += lane->dead.load() ? 0 : 1;
    return live;
  }
  int dataLanes() const override { return int(lanes_.size()); }
  std::uint64_t laneDeaths() const override { return deaths_.load(); }
  std::uint64_t laneRedials() const override { return redials_.load(); }
  int redialsPending() const override { return redialTasks_.load(); }

 private:
  // Called once, by the first readPlain. With 3 lanes the queue holds 12 frames; when it is full
  // the lane readers suspend and stop reading their sockets, so TCP flow control slows the peer.
  void startFanIn() {
    rx_ = std::make_unique<RxChannel>(strand_, 4 * lanes_.size());
    // From now on deadline_ alone bounds the wait for a frame (setDeadline).
    for (auto& lane : lanes_) lane->link->conn->setDeadline({});
    // If the carrier is already closed, closing the new queue makes the waiting receive fail at
    // once instead of hanging.
    if (closed_) {
      rx_->close();
      return;
    }
    for (auto& lane : lanes_) {
      // A dead lane gets its reader from redialLane, which sees rx_ set by then. This keeps it to
      // one reader per connection.
      if (!lane->dead) spawnReader(*lane);
    }
    // Lane 0 is left out, as send and readProbe use it by default.
    for (std::size_t i = 1; i < lanes_.size(); ++i) warmLane(*lanes_[i]);
  }

  void spawnReader(Lane& lane) {
    // gen and link are passed by value, so the loop stays tied to this connection even after the
    // lane has moved on to another.
    asio::co_spawn(strand_, laneReadLoop(shared_from_this(), lane, lane.gen, lane.link), asio::detached);
  }

  asio::awaitable<void> laneReadLoop(std::shared_ptr<LanesCarrier> /*keeps the carrier*/, Lane& lane, std::uint64_t gen,
                                     std::shared_ptr<Link> link) {
    for (;;) {
      auto frame = co_await link->reader.read(*link->conn);
      if (!frame) {
        // A lane closed by Close or replaced by a redial has nothing left to report.
        if (!closed_ && lane.gen == gen) laneDied(lane, frame.error());
        co_return;
      }
      // The frame is copied because the reader's view holds only until its next read, while the
      // queued item may wait longer.
      RxItem item{lane.index, gen, takeBuffer(), common::Status{}};
      item.frame.assign(frame->begin(), frame->end());
      boost::system::error_code ec;
      // Suspends while the queue is full. An error means the queue was closed, so the loop ends.
      co_await rx_->async_send(boost::system::error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Marks the lane dead once; returns whether this call did.
  bool laneDied(Lane& lane, const Error& err) {
    // A sender, the lane's reader and readPlain may all notice the same failure; the first one
    // does the counting and the redial, the others get false.
    if (lane.dead.exchange(true)) return false;
    deaths_.fetch_add(1);
    lane.link->conn->close();
    const int live = liveLanes();
    // live no longer counts this lane. With 3 lanes, the first death leaves 2 and starts a redial;
    // the death that leaves 0 ends the session instead.
    const bool redial = live > 0 && !host_.empty() && !closed_;
    // Counted before the task is spawned, so redialsPending includes it at once; Done in
    // redialLane takes it off again.
    if (redial) ++redialTasks_;
    common::Logf("data lane {}/{} died: {} (live={})", lane.index, lanes_.size(), err.message(), live);
    if (redial) asio::co_spawn(strand_, redialLane(shared_from_this(), lane), asio::detached);
    if (live == 0) {
      // The session is over: pending redials stop, and the reader learns why.
      allDead_ = true;
      for (auto& l : lanes_) l->redialTimer.cancel();
      // The send runs in its own task because the queue may be full and this function cannot
      // suspend. Frames queued earlier are still read before the error.
      if (rx_ && !closed_) {
        auto deliver = [](std::shared_ptr<LanesCarrier> self, RxItem item) -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await self->rx_->async_send(boost::system::error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
        };
        asio::co_spawn(strand_, deliver(shared_from_this(), RxItem{lane.index, lane.gen, {}, err}), asio::detached);
      }
    }
    return true;
  }

  asio::awaitable<void> redialLane(std::shared_ptr<LanesCarrier> /*keeps the carrier*/, Lane& lane) {
    struct Done {
      LanesCarrier* c;
      ~Done() { --c->redialTasks_; }
    } done{this};
    for (const auto delay : redialDelays()) {
      lane.redialTimer.expires_after(delay);
      boost::system::error_code ec;
      co_await lane.redialTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_ || allDead_) co_return;
      auto conn = co_await dialTCPLane(host_, port_);
      if (!conn) {
        common::Logf("data lane {} redial failed: {}", lane.index, conn.error().message());
        continue;
      }
      co_await lane.writeLock.lock();
      if (closed_ || allDead_) {
        lane.writeLock.unlock();
        (*conn)->close();
        co_return;
      }
      auto link = std::make_shared<Link>();
      link->conn = std::move(*conn);
      lane.link = std::move(link);
      ++lane.gen;
      lane.dead = false;
      lane.stall.resume();
      lane.writeLock.unlock();
      redials_.fetch_add(1);
      warmLane(lane);
      if (rx_) spawnReader(lane);
      common::Logf("data lane {} redialed (live={}/{})", lane.index, liveLanes(), lanes_.size());
      co_return;
    }
    common::Logf("data lane {} stays dead: redial attempts exhausted (live={}/{})", lane.index, liveLanes(),
                 lanes_.size());
  }

  // Sends a warm-up frame on the lane; its failure is of no interest.
  void warmLane(Lane& lane) {
    static constexpr std::uint8_t kWarm[] = {kFramePing, 'w'};
    auto sealed = seal_(kWarm);
    if (!sealed) return;
    auto write = [](std::shared_ptr<LanesCarrier> /*keeps the carrier*/, Lane& l, common::Bytes frame) -> asio::awaitable<void> {
      std::shared_ptr<Link> link = l.link;
      common::ByteView view(frame);
      common::Bytes spill;
      (void)co_await lockedWrite(l.writeLock, *link->conn, view, spill, l.stall);
    };
    asio::co_spawn(strand_, write(shared_from_this(), lane, std::move(*sealed)), asio::detached);
  }

  // Hands out a used buffer so that its capacity is kept; the caller overwrites the contents. The
  // pool has no lock, so it must be used on the strand.
  common::Bytes takeBuffer() {
    if (free_.empty()) return {};
    common::Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void recycle(common::Bytes b) {
    // Caps the pool slightly above the queue's capacity: with 3 lanes, 16 buffers for 12 queued
    // frames. Further buffers are freed.
    if (free_.size() < 4 * lanes_.size() + 4) free_.push_back(std::move(b));
  }

  Strand strand_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::string host_;
  std::uint16_t port_;
  FrameSealer seal_;
  std::optional<asio::ip::address_v4> server_;
  std::atomic<bool> closed_{false};
  // Not reset once set: a redial that succeeds after the last lane died must not revive the
  // session.
  bool allDead_ = false;
  std::unique_ptr<RxChannel> rx_;  // the fan-in, made by the first read
  std::vector<common::Bytes> free_;
  common::ConnDeadline deadline_;
  asio::cancellation_signal recvCancel_;
  std::atomic<std::uint64_t> deaths_{0}, redials_{0};
  std::atomic<int> redialTasks_{0};
};

}  // namespace

Error invalidDataFrameSize(std::uint64_t n) { return common::Errorf("invalid data frame size {}", n); }

StreamFrameReader::StreamFrameReader() : buf_(kStreamReaderSize) {}

// Makes at least need unread bytes available between begin_ and end_. It may move or enlarge the
// buffer, so pointers into it are stale afterwards.
asio::awaitable<common::Status> StreamFrameReader::fill(StreamConn& conn, std::size_t need) {
  while (end_ - begin_ < need) {
    // Moves the unread bytes to the front only when the tail is too short. With a 100-byte buffer,
    // begin_ 90, end_ 97 and need 20, the 7 unread bytes move to 0 and 93 bytes are free for the
    // next read.
    if (buf_.size() - begin_ < need) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < need) buf_.resize(need);
    }
    auto n = co_await conn.readSome(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      // An end of stream with unread bytes left means a frame was cut off, so it is kept apart
      // from a clean end between frames, which is returned as ErrEOF.
      if (common::Is(n.error(), common::ErrEOF) && end_ > begin_) co_return Error("unexpected EOF");
      co_return std::move(n).error();
    }
    end_ += *n;
  }
  co_return common::Status{};
}

// The returned view points into buf_ and holds until the next read on this reader.
asio::awaitable<common::Result<common::ByteView>> StreamFrameReader::read(StreamConn& conn) {
  // An empty buffer is rewound at no cost, which saves a later move of its contents.
  if (begin_ == end_) begin_ = end_ = 0;
  if (auto st = co_await fill(conn, 4); !st) co_return std::move(st).error();
  const std::uint8_t* p = buf_.data() + begin_;
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  // Checked before the second fill, so a bad length cannot make the buffer grow beyond the frame
  // limit.
  if (n == 0 || n > kMaxStreamFrame) co_return invalidDataFrameSize(n);
  // The prefix is still counted as unread, hence 4 + n. The frame's address is worked out after
  // this call, because the fill may have moved the data.
  if (auto st = co_await fill(conn, 4 + std::size_t(n)); !st) co_return std::move(st).error();
  const common::ByteView frame(buf_.data() + begin_ + 4, n);
  begin_ += 4 + std::size_t(n);
  co_return frame;
}

std::unique_ptr<StreamConn> tcpStreamConn(tcp::socket sock) {
  tuneLaneSocket(sock);
  return std::make_unique<TcpStreamConn>(std::move(sock));
}

asio::awaitable<common::Result<std::unique_ptr<StreamConn>>> dialTCPLane(std::string host, std::uint16_t port) {
  auto sock = co_await common::dialTCP(std::move(host), port, kLaneDialTimeout);
  if (!sock) co_return std::move(sock).error();
  co_return tcpStreamConn(std::move(*sock));
}

std::shared_ptr<Carrier> singleStreamCarrier(Strand strand, std::unique_ptr<StreamConn> conn) {
  return std::make_shared<SingleStreamCarrier>(std::move(strand), std::move(conn));
}

// The first lane must connect; the extra ones are optional. Dialling stops at the first extra that
// fails: with extraLanes 3 and the second extra failing, the carrier runs on 2 lanes.
asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openTCPData(Session& session, std::string host,
                                                                      std::uint16_t port, int extraLanes) {
  const Strand strand = session.executor();
  // Sockets belong to the session's strand, like every later operation on them.
  auto first = co_await asio::co_spawn(strand, dialTCPLane(host, port), asio::use_awaitable);
  if (!first) co_return std::move(first).error();
  std::vector<std::unique_ptr<StreamConn>> conns;
  conns.push_back(std::move(*first));
  for (int i = 0; i < extraLanes; ++i) {
    auto more = co_await asio::co_spawn(strand, dialTCPLane(host, port), asio::use_awaitable);
    if (!more) break;
    conns.push_back(std::move(*more));
  }
  // A single connection uses the plain carrier, which has no queue and no redial.
  if (conns.size() == 1) co_return singleStreamCarrier(strand, std::move(conns.front()));
  // Holds the session weakly, so the carrier does not keep it alive through its sealer. The
  // session must be owned by a shared_ptr, or each seal fails as if it were closed.
  FrameSealer seal = [weak = session.weak_from_this()](common::ByteView plain) -> common::Result<common::Bytes> {
    auto s = weak.lock();
    if (!s) return Error("session is closed");
    return s->sealFrame(plain);
  };
  std::shared_ptr<Carrier> c =
      std::make_shared<LanesCarrier>(strand, std::move(conns), std::move(host), port, std::move(seal));
  co_return c;
}

asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openWSData(Session& session, std::string serverHost,
                                                                     std::string dialHost) {
  const Strand strand = session.executor();
  auto ws = co_await asio::co_spawn(strand,
                                    dialWS(wsHostFromConfig(serverHost), wsHostFromConfig(dialHost),
                                           std::string(kWSDataPath), kLaneDialTimeout, detail::tlsPort()),
                                    asio::use_awaitable);
  if (!ws) co_return std::move(ws).error();
  co_return singleStreamCarrier(strand, std::make_unique<WsStreamConn>(std::shared_ptr<WsConn>(std::move(*ws))));
}

namespace detail {
void setLaneRedialDelaysForTesting(std::vector<milliseconds> delays) {
  std::lock_guard lock(g_delaysMu);
  g_redialDelays = std::move(delays);
}
void setWriteStallLimitForTesting(milliseconds limit) { g_stallLimitMs = limit.count(); }
}  // namespace detail

}  // namespace zr
