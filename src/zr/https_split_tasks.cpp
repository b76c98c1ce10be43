// src/zr/https_split_tasks.cpp
// The pipe's three tasks: the downlink reader, the uplink writer and the reader of the
// uplink's acknowledgements.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async.h"
#include "zr/https_split_state.h"
#include "zr/server_clock.h"

namespace zr::detail {

namespace asio = boost::asio;
using common::Error;
using namespace std::chrono;

namespace {

// Moves data between the queues and the two connections with three coroutines on one strand. One
// cuts the GET body into frames for readers; one packs queued records into POSTs; one reads the
// answers to those POSTs. The writer passes the size of each written POST to the answer reader,
// which gives the bytes back and pulses the writer when an answer is good. A read, write or
// protocol error fails the whole pipe, and the closed channels then stop the other tasks.
constexpr auto kGathering = milliseconds(1);
constexpr std::uint32_t kMaxStreamFrame = 2097152;

using StatePtr = std::shared_ptr<httpsSplitPipe::State>;

struct TaskCount {
  explicit TaskCount(std::atomic<int>& n) : n_(n) {}
  // The count is set before the tasks start, so this only lowers it, whichever way the coroutine
  // ends.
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
    // Checked before a buffer is sized from it. Zero must not pass either, because an empty entry
    // in the frame queue means a wake-up.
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
    // When readers fall behind and the queue is full, this waits and the connection is no longer
    // read, so the node is slowed down by TCP.
    auto [ec] = co_await st->frames.async_send(boost::system::error_code{}, std::move(frame), kUseTuple);
    if (ec) co_return;
    // Added after the send, so the count may lag behind the queue but does not run ahead of it.
    st->framesQueued.fetch_add(1);
  }
}

// Waits until one more POST of size bytes may be written.
asio::awaitable<bool> waitForRoom(StatePtr st, std::size_t size) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return false;
      // Both limits must hold. At depth 1 a single unanswered POST blocks the next one, however
      // small it is.
      if (st->inFlight < st->depth && st->outstanding + size <= kHTTPSplitOutstandingBytes) {
        st->writerWaitingForAck = false;
        co_return true;
      }
      st->writerWaitingForAck = true;
    }
    // The signal stores one pulse, so an answer that arrives between the check and this wait is
    // not lost. A pulse may also be stale, hence the new check.
    auto [ec] = co_await st->ackSignal.async_receive(kUseTuple);
    if (ec) co_return false;
  }
}

asio::awaitable<void> writeLoop(StatePtr st) {
  TaskCount counted(st->tasks);
  // A record taken from the queue that did not fit the last POST. It opens the next one, which
  // keeps the records in order.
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
    // Failing the pipe does not stop the timer, so the state is checked again after it.
    if (st->failed()) co_return;

    std::size_t budget = 0;
    {
      std::lock_guard lock(st->mu);
      // The held record fits: its size was checked at admission and by waitForRoom, and meanwhile
      // outstanding can only fall, as this task alone raises it.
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
      // With a budget of 1000 and 900 bytes gathered, a record of 200 would make 1100, so it is
      // held for the next POST.
      if (body.size() + next.size() > budget) {
        held = std::move(next);
        haveHeld = true;
        break;
      }
      body.insert(body.end(), next.begin(), next.end());
      st->pool.give(std::move(next));
    }

    // Starts at 1 and grows with each POST, so no two POSTs are authenticated with the same
    // number.
    ++counter;
    const HTTPSplitAuth auth{st->key, st->sessionID, serverClockNowUnix(), counter};
    const std::string head =
        httpsSplitRequest("POST", kHTTPSplitUpPath, st->endpoint.host, body.size(), &auth);
    {
      std::lock_guard lock(st->mu);
      if (st->fatal) co_return;
      // Counted before the write, while pending stays as it is until the answer. Senders are woken
      // because queue slots are free, though the byte limit may still hold them back.
      ++st->inFlight;
      st->outstanding += body.size();
      ++st->posts;
      st->closeRoomLocked();  // records left the queue
    }
    auto written = co_await withDeadline(st->clock, st->clock.now() + kHTTPSplitWait,
                                         st->upConn->write(common::asBytes(head), body),
                                         "write " + st->upConn->endpoints());
    if (!written) {
      // After a broken or late write it is unknown how much the node took, so the records are not
      // sent again.
      st->fail(common::Wrap(std::move(written).error(), "HTTPS Split POST uncertain: {}"));
      co_return;
    }
    // Sizes are queued in the order of the POSTs. HTTP/1.1 answers come in the same order, which
    // lets ackLoop pair them without an identifier.
    auto [ec] = co_await st->ackQueue.async_send(boost::system::error_code{}, body.size(), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ackLoop(StatePtr st) {
  TaskCount counted(st->tasks);
  for (;;) {
    auto [ec, size] = co_await st->ackQueue.async_receive(kUseTuple);
    if (ec) co_return;
    // The time limit starts when this size is taken up, after the previous answer has been dealt
    // with.
    auto resp = co_await withDeadline(st->clock, st->clock.now() + kHTTPSplitWait,
                                      st->upConn->readResponse("POST"), "read " + st->upConn->endpoints());
    if (!resp) {
      st->fail(common::Wrap(std::move(resp).error(), "HTTPS Split POST uncertain: {}"));
      co_return;
    }
    const auto length = resp->field("Content-Length");
    // A Content-Length of 0 or none at all is accepted; 5, or any Transfer-Encoding, is refused. A
    // closing answer is refused too, since later POSTs need this connection.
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
      // The totals fall together by exactly what the POST added, prefixes included. pending falls
      // only here, so a record counts from admission to acknowledgement.
      --st->inFlight;
      st->outstanding -= size;
      st->pending -= size;
      st->closeRoomLocked();
    }
    // If a pulse is already stored this one is dropped, which is enough because the writer
    // rechecks the totals.
    st->ackSignal.try_send(boost::system::error_code{});
  }
}

}  // namespace

void startHTTPSplitTasks(const StatePtr& st) {
  // Set before the first spawn, as a task could otherwise finish and lower the count before it was
  // set.
  st->tasks.store(3);
  asio::co_spawn(st->strand, readLoop(st), asio::detached);
  asio::co_spawn(st->strand, writeLoop(st), asio::detached);
  asio::co_spawn(st->strand, ackLoop(st), asio::detached);
}

}  // namespace zr::detail
