// src/zr/quic_carrier.cpp
#include "zr/quic_carrier.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/async.h"
#include "common/log.h"
#include "common/net.h"
#include "quic/bbr_governor.h"
#include "quic/connection.h"
#include "zr/session.h"
#include "zr/stream_carrier.h"
#include "zr/superframes.h"

namespace zr {

namespace asio = boost::asio;
using common::Error;
using common::Status;
using std::chrono::steady_clock;

// Carries session frames over a QUIC connection, as datagrams or as one stream. openQUICData moves
// to the session's strand and dials, then uses datagrams if they were negotiated and the endpoint
// is not marked unfit. In datagram mode send only queues a frame, and a single sender coroutine
// takes frames off and transmits them. When too-large failures last long enough, the sender marks
// the endpoint in a process-wide table and closes the connection, so that an attempt made before
// the mark expires opens a stream.
std::size_t QUICTxQueue::push(common::Bytes frame) {
  std::size_t dropped = 0;
  // A full queue gives up its oldest frames, so the new one always gets in and the caller learns
  // how many were lost. The empty test ends the loop when the capacity is zero.
  while (q_.size() >= capacity_ && !q_.empty()) {
    q_.pop_front();
    ++dropped;
  }
  q_.push_back(std::move(frame));
  return dropped;
}

common::Bytes QUICTxQueue::pop() {
  // The queue must not be empty. The sender leaves its wait loop only with a frame queued or done_
  // set, and checks done_ before popping.
  common::Bytes f = std::move(q_.front());
  q_.pop_front();
  return f;
}

bool quicOversizeSeries::observe(Clock::time_point now, std::size_t size) {
  if (!running || now - latest > kQUICOversizeWindow) {
    running = true;
    first = now;
    largest = 0;
  }
  latest = now;
  largest = std::max(largest, size);
  return now - first >= kQUICOversizeWindow;
}

void quicOversizeSeries::delivered(std::size_t size) {
  // Only a delivery as large as the largest failed frame ends the series, since a small frame says
  // nothing about full-size ones. After failures at 1300 and 1350 bytes, a delivered 1320 leaves
  // it running.
  if (running && size >= largest) running = false;
}

namespace {

std::mutex unfitMu;
// The caller must hold unfitMu. The table is built on first use and so does not depend on the
// order of static initialization.
std::map<std::string, steady_clock::time_point>& unfitTable() {
  static std::map<std::string, steady_clock::time_point> t;
  return t;
}

}  // namespace

void markQUICDatagramUnfit(const std::string& endpoint, steady_clock::time_point now) {
  if (endpoint.empty()) return;
  std::lock_guard lock(unfitMu);
  // Marking an endpoint again replaces the old expiry, so the period runs from the latest mark.
  unfitTable()[endpoint] = now + kQUICUnfitFor;
}

bool quicDatagramUnfitFor(const std::string& endpoint, steady_clock::time_point now) {
  if (endpoint.empty()) return false;
  std::lock_guard lock(unfitMu);
  auto& t = unfitTable();
  auto it = t.find(endpoint);
  if (it == t.end()) return false;
  // The mark still holds at the exact moment of expiry; a later lookup erases it.
  if (now <= it->second) return true;
  t.erase(it);
  return false;
}

void ResetQUICDatagramUnfit() {
  std::lock_guard lock(unfitMu);
  if (!unfitTable().empty()) unfitTable().clear();
}

std::string quicEndpointOf(const std::string& host, std::uint16_t port) { return common::joinHostPort(host, port); }

quic::Settings quicDataSettings() {
  quic::Settings s;  // the defaults are the data connection's values
  s.alpn = std::string(kQUICALPN);
  // OSTRELL_QUIC_CC=library leaves datagrams to the library's own controller, for
  // measuring ours against it.
  const char* cc = std::getenv("OSTRELL_QUIC_CC");
  if (!cc || std::string_view(cc) != "library") s.governor = quic::bbrGovernor();
  return s;
}

namespace {

// Frames as QUIC datagrams: senders only enqueue; one sender task owns the sends.
class QUICDatagramCarrier final : public Carrier, public std::enable_shared_from_this<QUICDatagramCarrier> {
 public:
  QUICDatagramCarrier(Strand strand, std::uint32_t sessionID, std::shared_ptr<quic::Connection> conn,
                      std::string endpoint)
      : strand_(std::move(strand)),
        sessionID_(sessionID),
        conn_(std::move(conn)),
        endpoint_(std::move(endpoint)),
        server_(common::ipv4Of(conn_->remoteEndpoint().address())),
        wake_(strand_) {
    wake_.expires_at(steady_clock::time_point::max());
  }

  asio::awaitable<Status> send(common::ByteView frame) override {
    expectOnStrand(strand_, "quic send");
    co_return enqueueQUICDatagram(frame);
  }

  Status enqueueQUICDatagram(common::ByteView frame) {
    // The sender starts with the first frame and not in the constructor, where shared_from_this()
    // has no owner to share yet.
    if (!txStarted_) {
      txStarted_ = true;
      asio::co_spawn(strand_, runQUICDatagramSender(shared_from_this()), asio::detached);
    }
    // Once the sender has stopped on an error nothing drains the queue, so further frames are
    // refused.
    if (txDead_.load()) return Error(ErrQUICSenderStopped);
    // The frame is copied because the send happens after this call returns. Evicting older frames
    // still counts as success and shows only in txDropped_.
    txDropped_ += queue_.push(common::Bytes(frame.begin(), frame.end()));
    // Wakes a waiting sender. One that is busy finds the frame when it tests the queue before its
    // next wait.
    wake_.cancel();
    return {};
  }

  asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) override {
    expectOnStrand(strand_, "quic read");
    for (;;) {
      // Zero means no deadline. The value is read on each pass, so a change applies from the next
      // receive and not to the one in progress.
      const std::int64_t d = deadline_.load();
      const auto deadline = d == 0 ? quic::Clock::time_point{} : quic::Clock::time_point(std::chrono::nanoseconds(d));
      auto got = co_await conn_->receiveDatagram(deadline);
      if (!got) co_return std::move(got).error();
      // Kept in a member so that the bytes outlive this call. The next read replaces them, so the
      // caller must be done with the returned view by then.
      rx_ = std::move(*got);
      // A datagram that yields no plaintext is skipped and the loop waits for the next one, so it
      // does not end the session.
      if (auto plain = openDatagram(superframes_, sessionID_, rx_, opener)) co_return *plain;
    }
  }

  void setDeadline(steady_clock::time_point t) override {
    deadline_.store(t == steady_clock::time_point{} ? 0 : t.time_since_epoch().count());
  }

  Status close() override {
    expectOnStrand(strand_, "quic close");
    conn_->close(0, "session closed");
    // Setting done_ before the cancel lets a waiting sender wake, see the flag and return, which
    // drops its hold on the carrier.
    if (!done_) {
      done_ = true;
      wake_.cancel();
    }
    return {};
  }

  std::optional<asio::ip::address_v4> serverIPv4() const override { return server_; }
  bool quicDatagramMode() const override { return true; }
  std::uint64_t quicOversize() const override { return oversize_.load(); }
  std::uint64_t quicTxDropped() const override { return txDropped_.load(); }

 private:
  asio::awaitable<void> runQUICDatagramSender(std::shared_ptr<QUICDatagramCarrier> /*keepAlive*/) {
    quicOversizeSeries series;
    bool unfit = false;
    std::vector<common::Bytes> run;
    std::vector<common::ByteView> views;
    while (!unfit) {
      while (queue_.empty() && !done_) {
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        wake_.expires_at(steady_clock::time_point::max());
      }
      if (done_) co_return;
      // What is queued goes as one call: small frames share packets, and the packets of
      // the run leave together.
      run.clear();
      views.clear();
      while (!queue_.empty() && run.size() < kQUICSendRun) run.push_back(queue_.pop());
      for (const auto& f : run) views.emplace_back(f);
      std::size_t at = 0;
      while (at < views.size()) {
        auto sent = co_await conn_->sendDatagrams(std::span<const common::ByteView>(views).subspan(at));
        if (done_) co_return;
        for (std::size_t k = at; k < at + sent.sent; ++k) series.delivered(views[k].size());
        at += sent.sent;
        if (at == views.size()) break;
        if (!common::Is(sent.status.error(), quic::ErrDatagramTooLarge)) {
          txDead_.store(true);
          conn_->close(0, "session closed");
          co_return;
        }
        ++oversize_;
        lastLimit_ = conn_->maxDatagramPayload();
        if (series.observe(steady_clock::now(), views[at].size())) {
          unfit = true;
          break;
        }
        ++at;  // the refused frame is lost; the rest of the run still goes
      }
    }
    if (unfit) {
      markQUICDatagramUnfit(endpoint_, steady_clock::now());
      common::Logf(
          "zr: quic-путь не несёт полный пакет (предел {} байт) дольше {} — закрываю соединение, следующая "
          "попытка к {} пойдёт потоком (oversize={} dropped={})",
          lastLimit_, "15s", endpoint_, oversize_.load(), txDropped_.load());
      txDead_.store(true);
      conn_->close(0, "session closed");
    }
  }

  Strand strand_;
  std::uint32_t sessionID_;
  std::shared_ptr<quic::Connection> conn_;
  std::string endpoint_;
  std::optional<asio::ip::address_v4> server_;
  QUICTxQueue queue_;
  bool txStarted_ = false, done_ = false;
  asio::steady_timer wake_;
  std::atomic<bool> txDead_{false};
  std::atomic<std::uint64_t> oversize_{0}, txDropped_{0};
  std::size_t lastLimit_ = 0;
  std::atomic<std::int64_t> deadline_{0};
  SuperframeTable superframes_;
  common::Bytes rx_;
};

// One QUIC stream as the bytes of a stream carrier.
class QUICStreamConn final : public StreamConn {
 public:
  QUICStreamConn(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)), server_(common::ipv4Of(conn_->remoteEndpoint().address())) {}

  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    co_return co_await stream_->readSome(buf);
  }

  asio::awaitable<Status> writeFrame(common::ByteView prefix, common::ByteView& frame, common::Bytes&) override {
    // The stream copies what it is given before it first waits.
    if (auto s = co_await stream_->write(prefix); !s) co_return s;
    // A frame is two writes with a possible wait between them, so a second writeFrame must not
    // start before this one ends, or their bytes could mix.
    co_return co_await stream_->write(frame);
  }

  void close() override {
    // The connection serves this one stream, so both are closed together, and a repeated call does
    // nothing.
    if (closed_) return;
    closed_ = true;
    stream_->close();
    conn_->close(0, "session closed");
  }

  void setDeadline(steady_clock::time_point t) override { stream_->setDeadline(t); }
  std::optional<asio::ip::address_v4> remoteIPv4() const override { return server_; }

 private:
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::Stream> stream_;
  std::optional<asio::ip::address_v4> server_;
  bool closed_ = false;
};

}  // namespace

namespace {

// On the session's strand, where the connection and every later call on it live.
asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openQUICDataOn(std::shared_ptr<Session> sessionRef,
                                                                          std::string serverName, std::string dialHost,
                                                                          std::uint16_t port) {
  // The shared_ptr parameter keeps this reference valid across the waits below.
  Session& session = *sessionRef;
  // One deadline covers both the dial and the opening of the stream, so a slow dial leaves less
  // time for the stream.
  const auto deadline = steady_clock::now() + kQUICOpenTimeout;
  const std::string endpoint = quicEndpointOf(dialHost, port);
  const quic::Settings settings = quicDataSettings();  // named: see dialOn
  auto dialed = co_await quic::dial(session.executor(), dialHost, port, serverName, settings, deadline);
  if (!dialed) co_return std::move(dialed).error();
  auto conn = std::move(*dialed);
  const bool unfit = quicDatagramUnfitFor(endpoint, steady_clock::now());
  if (unfit) {
    common::Logf("zr: quic: узел {} недавно не понёс полный пакет датаграммой — открываю поток", endpoint);
  }
  // An unfit mark does not prevent the dial; it only decides what runs over the new connection.
  if (!unfit && conn->datagramsNegotiated()) {
    co_return std::shared_ptr<Carrier>(
        std::make_shared<QUICDatagramCarrier>(session.executor(), session.SessionID, conn, endpoint));
  }
  auto stream = co_await conn->openStream(deadline);
  if (!stream) {
    // No carrier owns the connection yet, so it has to be closed here when the stream fails.
    conn->close(0, "stream failed");
    co_return std::move(stream).error();
  }
  co_return singleStreamCarrier(session.executor(), std::make_unique<QUICStreamConn>(conn, std::move(*stream)));
}

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openQUICData(Session& session, std::string serverName,
                                                                        std::string dialHost, std::uint16_t port) {
  const Strand strand = session.executor();
  // The session must already be owned by a shared_ptr, or shared_from_this() throws. Creating the
  // coroutine runs none of its body; co_spawn starts it on the strand while the caller waits.
  auto task = openQUICDataOn(session.shared_from_this(), std::move(serverName), std::move(dialHost), port);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace zr
