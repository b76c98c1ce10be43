// src/zr/https_split_pipe.cpp
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <mutex>

#include "common/async.h"
#include "common/text.h"
#include "zr/https_split_conn.h"
#include "zr/server_clock.h"
#include "zr/session_cipher.h"

namespace zr {

namespace asio = boost::asio;
using asio::experimental::concurrent_channel;
using common::Error;
using common::Result;
using common::Status;
using namespace std::chrono;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kGathering = milliseconds(1);
constexpr auto kDownlinkOpenTimeout = seconds(10);
constexpr std::uint32_t kMaxStreamFrame = 2097152;
constexpr std::uint8_t kLabelC2S[4] = {'C', '2', 'S', 0};
constexpr std::uint8_t kLabelS2C[4] = {'S', '2', 'C', 0};

using Signal = concurrent_channel<void(boost::system::error_code)>;
using Frames = concurrent_channel<void(boost::system::error_code, common::Bytes)>;
using Acks = concurrent_channel<void(boost::system::error_code, std::size_t)>;

// Record and frame buffers go back here once used, so the steady path reuses them.
class BufferPool {
 public:
  common::Bytes take(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        common::Bytes b = std::move(free_.back());
        free_.pop_back();
        b.resize(n);
        return b;
      }
    }
    return common::Bytes(n);
  }
  void give(common::Bytes&& b) {
    if (b.capacity() > kKeepAtMost) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kBuffers) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeepAtMost = 65536 + 64;
  static constexpr std::size_t kBuffers = 256;
  std::mutex mu_;
  std::vector<common::Bytes> free_;
};

bool carries(common::ByteView frame, std::uint32_t sessionID, const std::uint8_t (&label)[4]) {
  return frame.size() >= kFrameOverhead && common::loadBigEndian32(frame.data()) == sessionID &&
         std::memcmp(frame.data() + 8, label, 4) == 0;
}

std::int64_t steadyNanos(steady_clock::time_point t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct httpsSplitPipe::State : std::enable_shared_from_this<State> {
  State(Strand s, httpsSplitEndpoint ep, std::uint32_t id, const common::Bytes& k, int d,
        SplitClock& c, std::size_t failBytes)
      : endpoint(std::move(ep)),
        sessionID(id),
        depth(d),
        clock(c),
        pendingFailBytes(failBytes),
        strand(std::move(s)),
        sendCh(strand, kHTTPSplitSendQueue),
        ackQueue(strand, kHTTPSplitAckQueue),
        ackSignal(strand, 1),
        done(strand, 0),
        frames(strand, kHTTPSplitFrameQueue) {
    std::copy(k.begin(), k.end(), key.begin());
    boost::system::error_code ec;
    server = asio::ip::make_address_v4(endpoint.pinnedIP, ec);
  }

  httpsSplitEndpoint endpoint;
  asio::ip::address_v4 server;
  std::uint32_t sessionID;
  std::array<std::uint8_t, 32> key{};
  int depth;
  SplitClock& clock;
  std::size_t pendingFailBytes;
  Strand strand;  // the tasks and both connections
  std::shared_ptr<HTTPSplitConn> downConn;
  std::shared_ptr<HTTPSplitConn> upConn;

  Frames sendCh;      // uplink records
  Acks ackQueue;      // body sizes of POSTs written and not yet answered
  Signal ackSignal;   // pulsed after each acknowledgement
  Signal done;        // closed by fail
  Frames frames;      // downlink frames, and empty wake-up marks for a waiting reader
  std::atomic<std::int64_t> readDeadline{0};  // steady-clock nanoseconds, 0 = none
  BufferPool pool;
  std::atomic<int> tasks{0};
  std::atomic<int> framesQueued{0};  // never above the frames in the queue

  mutable std::mutex mu;
  std::optional<Error> fatal;
  std::shared_ptr<Signal> roomSignal;
  std::size_t pending = 0;
  std::size_t outstanding = 0;
  int inFlight = 0;
  std::size_t queued = 0;  // records in sendCh
  std::uint64_t posts = 0;
  int waitingSenders = 0;
  bool writerWaitingForAck = false;

  bool failed() const {
    std::lock_guard lock(mu);
    return fatal.has_value();
  }

  Error terminalError() const {
    std::lock_guard lock(mu);
    return fatal ? *fatal : Error("HTTPS Split pipe is closed");
  }

  void closeRoomLocked() {
    if (roomSignal) {
      roomSignal->close();
      roomSignal.reset();
    }
  }

  // Makes a waiting ReadEncrypted look at its deadline again. When the queue is full a
  // frame is ready anyway.
  void wake() { frames.try_send(boost::system::error_code{}, common::Bytes{}); }

  void fail(Error err) {
    {
      std::lock_guard lock(mu);
      if (fatal) return;
      fatal = std::move(err);
      closeRoomLocked();
    }
    // Closing the channels wakes every task and caller that waits on one of them.
    done.close();
    sendCh.close();
    ackQueue.close();
    ackSignal.close();
    frames.close();
    asio::post(strand, [self = shared_from_this()] {
      if (self->upConn) self->upConn->close();
      if (self->downConn) self->downConn->close();
    });
  }
};

namespace {

using StatePtr = std::shared_ptr<httpsSplitPipe::State>;

struct TaskCount {
  explicit TaskCount(std::atomic<int>& n) : n_(n) {}
  ~TaskCount() { n_.fetch_sub(1); }
  std::atomic<int>& n_;
};

asio::awaitable<void> readLoop(StatePtr st) {
  TaskCount counted(st->tasks);
  std::array<std::uint8_t, 4> prefix{};
  for (;;) {
    if (auto r = co_await st->downConn->readBodyFull(prefix); !r) {
      st->fail(common::Wrap(std::move(r).error(), "HTTPS Split downlink: {}"));
      co_return;
    }
    const std::uint32_t n = common::loadBigEndian32(prefix.data());
    if (n == 0 || n > kMaxStreamFrame) {
      st->fail(common::Wrap(common::Errorf("invalid data frame size {}", n), "HTTPS Split downlink: {}"));
      co_return;
    }
    common::Bytes frame = st->pool.take(n);
    if (auto r = co_await st->downConn->readBodyFull(frame); !r) {
      st->fail(common::Wrap(std::move(r).error(), "HTTPS Split downlink: {}"));
      co_return;
    }
    if (!carries(frame, st->sessionID, kLabelS2C)) {
      st->fail(Error("HTTPS Split downlink frame belongs to another session"));
      co_return;
    }
    auto [ec] = co_await st->frames.async_send(boost::system::error_code{}, std::move(frame), kUseTuple);
    if (ec) co_return;
    st->framesQueued.fetch_add(1);
  }
}

// Waits until one more POST of size bytes may be written.
asio::awaitable<bool> waitForRoom(StatePtr st, std::size_t size) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return false;
      if (st->inFlight < st->depth && st->outstanding + size <= kHTTPSplitOutstandingBytes) {
        st->writerWaitingForAck = false;
        co_return true;
      }
      st->writerWaitingForAck = true;
    }
    auto [ec] = co_await st->ackSignal.async_receive(kUseTuple);
    if (ec) co_return false;
  }
}

asio::awaitable<void> writeLoop(StatePtr st) {
  TaskCount counted(st->tasks);
  common::Bytes held;
  bool haveHeld = false;
  common::Bytes body;
  std::uint64_t counter = 0;
  asio::steady_timer gather(st->strand);
  for (;;) {
    if (!haveHeld) {
      auto [ec, record] = co_await st->sendCh.async_receive(kUseTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(st->mu);
        --st->queued;
      }
      held = std::move(record);
      haveHeld = true;
    }
    if (!co_await waitForRoom(st, held.size())) co_return;
    // A moment for more records to gather into this POST.
    gather.expires_after(kGathering);
    (void)co_await gather.async_wait(kUseTuple);
    if (st->failed()) co_return;

    std::size_t budget = 0;
    {
      std::lock_guard lock(st->mu);
      budget = std::min(kHTTPSplitOutstandingBytes - st->outstanding, kHTTPSplitMaxRecord);
    }
    body.clear();
    body.insert(body.end(), held.begin(), held.end());
    st->pool.give(std::move(held));
    haveHeld = false;
    for (std::size_t records = 1; records < kHTTPSplitMaxRecordsPerPost; ++records) {
      common::Bytes next;
      bool got = false;
      st->sendCh.try_receive([&](boost::system::error_code ec, common::Bytes b) {
        if (!ec) {
          next = std::move(b);
          got = true;
        }
      });
      if (!got) break;
      {
        std::lock_guard lock(st->mu);
        --st->queued;
      }
      if (body.size() + next.size() > budget) {
        held = std::move(next);
        haveHeld = true;
        break;
      }
      body.insert(body.end(), next.begin(), next.end());
      st->pool.give(std::move(next));
    }

    ++counter;
    const HTTPSplitAuth auth{st->key, st->sessionID, serverClockNowUnix(), counter};
    const std::string head =
        httpsSplitRequest("POST", kHTTPSplitUpPath, st->endpoint.host, body.size(), &auth);
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return;
      ++st->inFlight;
      st->outstanding += body.size();
      ++st->posts;
      st->closeRoomLocked();  // records left the queue
    }
    auto written = co_await withDeadline(st->clock, st->clock.now() + kHTTPSplitWait,
                                         st->upConn->write(common::asBytes(head), body),
                                         "write " + st->upConn->endpoints());
    if (!written) {
      st->fail(common::Wrap(std::move(written).error(), "HTTPS Split POST uncertain: {}"));
      co_return;
    }
    auto [ec] = co_await st->ackQueue.async_send(boost::system::error_code{}, body.size(), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ackLoop(StatePtr st) {
  TaskCount counted(st->tasks);
  for (;;) {
    auto [ec, size] = co_await st->ackQueue.async_receive(kUseTuple);
    if (ec) co_return;
    auto resp = co_await withDeadline(st->clock, st->clock.now() + kHTTPSplitWait,
                                      st->upConn->readResponse("POST"), "read " + st->upConn->endpoints());
    if (!resp) {
      st->fail(common::Wrap(std::move(resp).error(), "HTTPS Split POST uncertain: {}"));
      co_return;
    }
    const auto length = resp->field("Content-Length");
    if (resp->code != 204 || resp->major != 1 || resp->closes() || (length && *length != "0") ||
        resp->field("Transfer-Encoding")) {
      st->fail(common::Errorf("HTTPS Split POST rejected: {}", resp->status));
      co_return;
    }
    // A 204 ends with its head; anything read as its body would be a broken framing.
    std::array<std::uint8_t, 1> probe{};
    if (auto n = co_await st->upConn->readBody(probe); n || !common::Is(n.error(), common::ErrEOF)) {
      st->fail(Error("HTTPS Split POST had an invalid acknowledgement body"));
      co_return;
    }
    {
      std::lock_guard lock(st->mu);
      --st->inFlight;
      st->outstanding -= size;
      st->pending -= size;
      st->closeRoomLocked();
    }
    st->ackSignal.try_send(boost::system::error_code{});
  }
}

// The GET of the downlink and its 200; the body stays open on conn.
asio::awaitable<Status> openDownlink(StatePtr st, SplitTime at) {
  HTTPSplitConn& conn = *st->downConn;
  const HTTPSplitAuth auth{st->key, st->sessionID, serverClockNowUnix(), 1};
  const std::string head = httpsSplitRequest("GET", kHTTPSplitDownPath, st->endpoint.host, 0, &auth);
  auto written = co_await withDeadline(steadySplitClock(), at, conn.write(common::asBytes(head), {}),
                                       "write " + conn.endpoints());
  if (!written) co_return written;
  auto resp = co_await withDeadline(steadySplitClock(), at, conn.readResponse("GET"), "read " + conn.endpoints());
  if (!resp) co_return std::move(resp).error();
  if (resp->code != 200 || resp->major != 1) {
    co_return common::Errorf("HTTPS Split downlink rejected: {}", resp->status);
  }
  co_return Status{};
}

// Dials both connections from the pipe's strand, so that their sockets belong to it.
asio::awaitable<Result<StatePtr>> openOnStrand(StatePtr st, SplitTime ctx, int dataPort) {
  auto down = co_await st->endpoint.dial(ctx, dataPort);
  if (!down) co_return std::move(down).error();
  st->downConn = std::move(*down);
  const SplitTime at = earlierOf(steady_clock::now() + kDownlinkOpenTimeout, ctx);
  if (auto st2 = co_await openDownlink(st, at); !st2) {
    st->downConn->close();
    co_return std::move(st2).error();
  }
  auto up = co_await st->endpoint.dial(ctx, dataPort);
  if (!up) {
    st->downConn->close();
    co_return std::move(up).error();
  }
  st->upConn = std::move(*up);
  co_return st;
}

std::optional<std::uint32_t> parseSplitSessionID(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  auto b = common::hexDecode(text);
  if (!b || b->size() != 4) return std::nullopt;
  return common::loadBigEndian32(b->data());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<httpsSplitPipe>>> openHTTPSplitPipe(SplitTime ctx,
                                                                          httpsSplitEndpoint endpoint,
                                                                          ControlResponse resp,
                                                                          HTTPSplitPipeOptions options) {
  if (resp.Transport != "https") {
    co_return common::Errorf("HTTPS Split control selected {}", common::quote(resp.Transport));
  }
  if (!hasServerCapability(resp.ServerCaps, "https_split_v1")) {
    co_return Error("HTTPS Split capability was not echoed by the node");
  }
  const auto sessionID = parseSplitSessionID(resp.SessionID);
  if (!sessionID) co_return Error("HTTPS Split invalid session ID");
  auto key = common::base64Decode(resp.SessionKey);
  if (!key || key->size() != 32) co_return Error("HTTPS Split invalid session key");
  if (resp.DataPort < 1 || resp.DataPort > 65535) co_return Error("HTTPS Split invalid data port");

  co_await common::offload([] {
    serverClockEnsureSynced();
    return 0;
  });
  const int depth = containsFeature(resp.DataFeatures, "https_uplink_pipeline_v1") ? 4 : 1;
  auto ex = options.executor ? options.executor : co_await asio::this_coro::executor;
  auto st = std::make_shared<httpsSplitPipe::State>(
      asio::make_strand(ex), std::move(endpoint), *sessionID, *key, depth,
      options.clock ? *options.clock : steadySplitClock(), options.pendingFailBytes);
  auto opened = co_await asio::co_spawn(st->strand, openOnStrand(st, ctx, static_cast<int>(resp.DataPort)),
                                        asio::use_awaitable);
  if (!opened) co_return std::move(opened).error();

  st->tasks.store(3);
  asio::co_spawn(st->strand, readLoop(st), asio::detached);
  asio::co_spawn(st->strand, writeLoop(st), asio::detached);
  asio::co_spawn(st->strand, ackLoop(st), asio::detached);
  co_return std::make_shared<httpsSplitPipe>(std::move(st));
}

httpsSplitPipe::httpsSplitPipe(std::shared_ptr<State> st) : st_(std::move(st)) {}

httpsSplitPipe::~httpsSplitPipe() {
  if (st_) st_->fail(Error("HTTPS Split pipe is closed"));
}

asio::awaitable<Status> httpsSplitPipe::writeEncrypted(common::ByteView frame,
                                                       steady_clock::duration waitLimit) {
  StatePtr st = st_;
  const std::size_t size = frame.size() + 4;
  if (size > kHTTPSplitMaxRecord || !carries(frame, st->sessionID, kLabelC2S)) {
    co_return Error("HTTPS Split invalid encrypted uplink packet");
  }
  // The caller's frame is ours only until the first wait.
  common::Bytes record = st->pool.take(size);
  common::storeBigEndian32(record.data(), static_cast<std::uint32_t>(frame.size()));
  std::memcpy(record.data() + 4, frame.data(), frame.size());

  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  std::optional<SplitTime> limitAt;
  for (;;) {
    std::shared_ptr<Signal> room;
    bool overLimit = false;
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return *st->fatal;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error(common::ErrCanceled);
      overLimit = st->pending > st->pendingFailBytes;
      if (!overLimit && st->pending + size <= kHTTPSplitAdmitBytes && st->queued < kHTTPSplitSendQueue) {
        // Room is counted under mu, so the channel has room and is open.
        st->sendCh.try_send(boost::system::error_code{}, std::move(record));
        st->pending += size;
        ++st->queued;
        co_return Status{};
      }
      if (!overLimit) {
        if (!st->roomSignal) st->roomSignal = std::make_shared<Signal>(st->strand, 1);
        room = st->roomSignal;
        // The limit runs from the first wait; it is fixed before the wait shows.
        if (!limitAt) limitAt = st->clock.now() + waitLimit;
        ++st->waitingSenders;
      }
    }
    if (overLimit) {
      st->fail(Error("HTTPS Split uplink queue exceeded"));
      co_return st->terminalError();
    }
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(ex, st->clock.sleepUntil(*limitAt), asio::deferred),
                   st->done.async_receive(asio::deferred), room->async_receive(asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    {
      std::lock_guard lock(st->mu);
      --st->waitingSenders;
    }
    if (cs.cancelled() != asio::cancellation_type::none) co_return Error(common::ErrCanceled);
    switch (std::get<0>(res)[0]) {
      case 0:
        st->fail(Error("HTTPS Split uplink queue exceeded"));
        co_return st->terminalError();
      case 1:
        co_return st->terminalError();
      default:
        break;  // room may have appeared
    }
  }
}

asio::awaitable<Result<common::Bytes>> httpsSplitPipe::ReadEncrypted() {
  StatePtr st = st_;
  std::shared_ptr<asio::steady_timer> deadline;
  const auto done = [&] {
    if (deadline) deadline->cancel();
  };
  for (;;) {
    if (st->failed()) co_return st->terminalError();
    // What is queued comes first, even after the deadline; wake-up marks are passed over.
    common::Bytes frame;
    bool got = false;
    while (!got && st->frames.try_receive([&](boost::system::error_code ec, common::Bytes b) {
      if (!ec && !b.empty()) {
        frame = std::move(b);
        got = true;
      }
    })) {
    }
    if (got) {
      st->framesQueued.fetch_sub(1);
      done();
      co_return frame;
    }
    const std::int64_t dl = st->readDeadline.load();
    if (dl != 0 && steadyNanos(steady_clock::now()) >= dl) {
      done();
      co_return Error(common::ErrTimeout);
    }
    if (dl != 0) {
      if (!deadline) deadline = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      deadline->expires_at(steady_clock::time_point(nanoseconds(dl)));
      deadline->async_wait([st](const boost::system::error_code& ec) {
        if (!ec) st->wake();
      });
    }
    // Not cancellable from outside: a cancelled receive would leave the queue unable to
    // buffer (Boost 1.81). The read ends with a frame, a wake-up or the pipe's end.
    auto [ec, b] = co_await st->frames.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
    if (ec) {
      done();
      co_return st->terminalError();
    }
    if (!b.empty()) {
      st->framesQueued.fetch_sub(1);
      done();
      co_return std::move(b);
    }
  }
}

void httpsSplitPipe::setReadDeadline(steady_clock::time_point t) {
  st_->readDeadline.store(t == steady_clock::time_point{} ? 0 : steadyNanos(t));
  st_->wake();
}

void httpsSplitPipe::fail(Error err) { st_->fail(std::move(err)); }

Error httpsSplitPipe::terminalError() const { return st_->terminalError(); }

asio::awaitable<Status> httpsSplitPipe::send(common::ByteView frame) {
  return writeEncrypted(frame, kHTTPSplitWait);
}

asio::awaitable<Result<common::ByteView>> httpsSplitPipe::readPlain(FrameOpener& opener) {
  StatePtr st = st_;
  for (;;) {
    auto frame = co_await ReadEncrypted();
    if (!frame) co_return std::move(frame).error();
    auto plain = opener.decrypt(*frame);
    st->pool.give(std::move(*frame));
    if (!plain) {
      if (common::Is(plain.error(), ErrFrameReplayed)) continue;
      co_return std::move(plain).error();
    }
    if (plain->empty()) co_return Error("empty frame");
    co_return *plain;
  }
}

void httpsSplitPipe::setDeadline(steady_clock::time_point t) { setReadDeadline(t); }

Status httpsSplitPipe::close() {
  st_->fail(Error("HTTPS Split pipe is closed"));
  return {};
}

std::optional<asio::ip::address_v4> httpsSplitPipe::serverIPv4() const { return st_->server; }

int httpsSplitPipe::depth() const { return st_->depth; }

httpsSplitPipe::Snapshot httpsSplitPipe::snapshot() const {
  std::lock_guard lock(st_->mu);
  Snapshot s;
  s.pending = st_->pending;
  s.outstanding = st_->outstanding;
  s.inFlight = st_->inFlight;
  s.posts = st_->posts;
  s.waitingSenders = st_->waitingSenders;
  s.writerWaitingForAck = st_->writerWaitingForAck;
  s.tasks = st_->tasks.load();
  s.framesQueued = st_->framesQueued.load();
  s.failed = st_->fatal.has_value();
  return s;
}

}  // namespace zr
