// src/zr/https_split_pipe.cpp
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/async.h"
#include "common/text.h"
#include "zr/https_split_state.h"
#include "zr/server_clock.h"

namespace zr {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Status;
using namespace std::chrono;
using detail::kUseTuple;

namespace {

// Opens and serves an encrypted pipe made of two HTTPS connections: a GET whose endless body
// carries frames down, and a second connection for POSTs that carry frames up. Opening checks the
// control answer, dials both connections on one strand and then starts the background tasks.
// Writers put length-prefixed records into a bounded queue and readers take frames from another,
// so callers do not touch the sockets. All of them share one State, whose counters are guarded by
// its mutex. The first failure is kept, closes the channels and is what later calls report.
constexpr auto kDownlinkOpenTimeout = seconds(10);

using StatePtr = std::shared_ptr<httpsSplitPipe::State>;

std::int64_t steadyNanos(steady_clock::time_point t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// The GET of the downlink and its 200; the body stays open on conn.
asio::awaitable<Status> openDownlink(StatePtr st, SplitTime at) {
  HTTPSplitConn& conn = *st->downConn;
  const HTTPSplitAuth auth{st->key, st->sessionID, serverClockNowUnix(), 1};
  const std::string head = httpsSplitRequest("GET", kHTTPSplitDownPath, st->endpoint.host, 0, &auth);
  // The write and the read of the answer share the deadline at. If sending takes 3 of the 10
  // seconds, 7 remain for the response head.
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
  // The uplink is dialled only after the node has accepted the GET, so a refused session costs one
  // connection. From here on, a failure must close the downlink that is already open.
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
  // Exactly eight lowercase hex digits are accepted, which gives each ID a single spelling. The
  // digits are read as big-endian bytes: 0000002a becomes 42.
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
  // State copies the key into a 32-byte array without checking its length, so a longer key must be
  // stopped here.
  if (!key || key->size() != 32) co_return Error("HTTPS Split invalid session key");
  if (resp.DataPort < 1 || resp.DataPort > 65535) co_return Error("HTTPS Split invalid data port");

  // Syncing may block, so it runs off the executor. It comes before dialling because the GET is
  // authenticated with the server's time.
  co_await common::offload([] {
    serverClockEnsureSynced();
    return 0;
  });
  // The depth is how many POSTs may be unanswered at once: 4 if the node lists the pipeline
  // feature, otherwise each POST waits for the previous answer.
  const int depth = containsFeature(resp.DataFeatures, "https_uplink_pipeline_v1") ? 4 : 1;
  auto ex = options.executor ? options.executor : co_await asio::this_coro::executor;
  auto st = std::make_shared<httpsSplitPipe::State>(
      asio::make_strand(ex), std::move(endpoint), *sessionID, *key, depth,
      options.clock ? *options.clock : steadySplitClock(), options.pendingFailBytes);
  auto opened = co_await asio::co_spawn(st->strand, openOnStrand(st, ctx, static_cast<int>(resp.DataPort)),
                                        asio::use_awaitable);
  if (!opened) co_return std::move(opened).error();

  // Started only now because the tasks use both connections without a null check.
  detail::startHTTPSplitTasks(st);
  co_return std::make_shared<httpsSplitPipe>(std::move(st));
}

httpsSplitPipe::httpsSplitPipe(std::shared_ptr<State> st) : st_(std::move(st)) {}

httpsSplitPipe::~httpsSplitPipe() {
  // The tasks hold their own reference to the state and would outlive this handle; failing it
  // closes the channels they wait on and so ends them.
  if (st_) st_->fail(Error("HTTPS Split pipe is closed"));
}

asio::awaitable<Status> httpsSplitPipe::writeEncrypted(common::ByteView frame,
                                                       steady_clock::duration waitLimit) {
  StatePtr st = st_;
  const std::size_t size = frame.size() + 4;
  // A record is the frame plus a 4-byte length. The check also refuses frames that are too short
  // or carry another session or direction, before anything is queued.
  if (size > kHTTPSplitMaxRecord || !detail::carries(frame, st->sessionID, detail::kLabelC2S)) {
    co_return Error("HTTPS Split invalid encrypted uplink packet");
  }
  // The caller's frame is ours only until the first wait.
  common::Bytes record = st->pool.take(size);
  // The prefix counts the frame alone: 300 bytes give 00 00 01 2c, and the record takes 304 bytes
  // of the allowances.
  common::storeBigEndian32(record.data(), static_cast<std::uint32_t>(frame.size()));
  std::memcpy(record.data() + 4, frame.data(), frame.size());

  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // Set once and kept over wake-ups. With a limit of 5 s, a sender woken after 3 s that finds the
  // room taken again waits 2 s more, not 5.
  std::optional<SplitTime> limitAt;
  for (;;) {
    std::shared_ptr<detail::Signal> room;
    bool overLimit = false;
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return *st->fatal;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error(common::ErrCanceled);
      // pending holds bytes admitted and not yet acknowledged, so it includes POSTs already sent.
      // Above this threshold the whole pipe fails, not just this write.
      overLimit = st->pending > st->pendingFailBytes;
      // try_send takes the record only when the queue has room for it.
      if (!overLimit && st->pending + size <= kHTTPSplitAdmitBytes && st->queued < kHTTPSplitSendQueue &&
          st->sendCh.try_send(boost::system::error_code{}, std::move(record))) {
        st->pending += size;
        ++st->queued;
        co_return Status{};
      }
      if (!overLimit) {
        // Waiters share one signal, which is closed to wake them all and replaced by the next
        // waiter. It is picked up under the same lock as the failed check, so room freed just
        // afterwards closes this very signal and is not missed.
        if (!st->roomSignal) st->roomSignal = std::make_shared<detail::Signal>(st->strand, 1);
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
    // The position in the group decides the case below: 0 is the time limit, 1 the end of the
    // pipe, 2 possible room. The shared pointer keeps the signal alive after it has been replaced.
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
        // Giving up fails the pipe for everyone. The error returned is the stored one, which may
        // come from an earlier failure elsewhere.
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
    // Failure is checked before the queue, so frames still queued when the pipe fails are not
    // delivered.
    if (st->failed()) co_return st->terminalError();
    // What is queued comes first, even after the deadline; wake-up marks are passed over.
    common::Bytes frame;
    bool got = false;
    // Each pass removes one item. The loop ends with a real frame or an empty queue; marks do not
    // count in framesQueued.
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
      // The timer does not end the read itself: it queues a mark, and the loop then finds the
      // deadline passed. Setting a new expiry aborts the old wait, whose handler sees an error and
      // stays silent.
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
  // Stored before the wake-up so that a reader roused by it sees the new value. A default time
  // point removes the deadline; one in the past lets queued frames out, then times out each read
  // until it is changed.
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
    // The downlink reader may refill this buffer from here on, so the plaintext view must not
    // point into it.
    st->pool.give(std::move(*frame));
    if (!plain) {
      // A replayed frame is dropped and the next one is read. Other decryption errors go to the
      // caller and leave the pipe running.
      if (common::Is(plain.error(), ErrFrameReplayed)) continue;
      co_return std::move(plain).error();
    }
    if (plain->empty()) co_return Error("empty frame");
    co_return *plain;
  }
}

void httpsSplitPipe::setDeadline(steady_clock::time_point t) { setReadDeadline(t); }

Status httpsSplitPipe::close() {
  // May be repeated, as an earlier error stays in place. It returns without waiting: the sockets
  // are closed later, on the strand.
  st_->fail(Error("HTTPS Split pipe is closed"));
  return {};
}

std::optional<asio::ip::address_v4> httpsSplitPipe::serverIPv4() const { return st_->server; }

int httpsSplitPipe::depth() const { return st_->depth; }

httpsSplitPipe::Snapshot httpsSplitPipe::snapshot() const {
  // The fields under the lock agree with one another; tasks and framesQueued are atomics that may
  // change meanwhile.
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
