// src/svcipc/remote.cpp
#include "svcipc/remote.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "zr/session_cipher.h"

namespace svcipc {

namespace {

// Speaks to the service from the client's side. Short requests go through roundTrip, each on a
// connection of its own with a timer that closes it when the reply is late. StartService starts a
// stopped service and pings until it answers. RunRemote keeps one connection open for a whole run
// and feeds its messages to the caller's callbacks until "done", while a second thread waits for
// cancellation and sends it on another connection.
constexpr std::size_t kExchangeBuffer = 4096;
// A buffer size, not a line limit: LineReader joins a longer line from several reads.
constexpr std::size_t kStreamBuffer = 65536;
constexpr auto kStartPoll = std::chrono::milliseconds(200);

common::Error contextError() { return common::Error(common::ErrCanceled); }

// False when ctx ended first.
bool sleepFor(std::chrono::steady_clock::duration d, std::stop_token ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so the wait ends only when the time is up
  // or ctx is stopped.
  cv.wait_for(lock, ctx, d, [] { return false; });
  return !ctx.stop_requested();
}

std::string durationText(std::chrono::steady_clock::duration d) {
  return common::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

common::Status writeRequest(Conn& conn, std::string_view op, std::string_view runID, std::string_view holdID,
                            const std::optional<RunOptions>& options) {
  Request r{std::string(op), std::string(runID), std::string(holdID), options};
  std::string line = encodeRequest(r);
  line.push_back('\n');
  return conn.Write(line);  // one write: the service reads whole requests
}

// Bytes read past the first line go away with the local reader, so a connection serves one
// exchange.
common::Result<Message> exchange(Conn& conn, std::string_view op, std::string_view runID, std::string_view holdID,
                                 const std::optional<RunOptions>& options) {
  if (auto st = writeRequest(conn, op, runID, holdID, options); !st) return std::move(st).error();
  LineReader reader(conn, kExchangeBuffer);
  auto line = reader.readLine();
  if (!line) return std::move(line).error();
  return decodeMessage(*line);
}

common::Result<Message> roundTrip(const Dialer& dial, std::string_view op, std::string_view runID,
                                  std::string_view holdID, const std::optional<RunOptions>& options,
                                  std::chrono::steady_clock::duration timeout) {
  // Dialing happens before the timer starts, so the timeout covers only the request and its reply.
  auto conn = dial();
  if (!conn) return std::move(conn).error();
  std::shared_ptr<Conn> c = std::move(*conn);
  std::atomic<bool> timedOut{false};
  std::mutex mu;
  std::condition_variable_any cv;
  // Closing the connection is what frees a read or write blocked in exchange. The timer holds its
  // own share of the connection, but uses mu, cv and timedOut by reference and so must end before
  // they do.
  std::jthread timer([&, c](std::stop_token stop) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, timeout, [] { return false; }); stop.stop_requested()) return;
    timedOut = true;
    (void)c->Close();
  });
  auto result = exchange(*c, op, runID, holdID, options);
  timer.request_stop();
  // After the join the timer can no longer change timedOut, so the test below sees its final
  // value.
  timer.join();
  (void)c->Close();
  // A reply that came in time wins even if the timer fired just after it.
  if (!result && timedOut) {
    return common::Errorf("служба ostrell не ответила за {} ({})", durationText(timeout), op);
  }
  return result;
}

common::Status Ping(const Dialer& dial) {
  auto reply = roundTrip(dial, "ping", "", "", std::nullopt, kPingTimeout);
  // Passed on unchanged, so that StartService can recognise ErrServiceNotRunning.
  if (!reply) return std::move(reply).error();
  if (reply->Kind != "ok") return common::Errorf("служба ответила {}: {}", common::quote(reply->Kind), reply->Error);
  return {};
}

common::Status StartService(std::stop_token ctx, const Dialer& dial, std::chrono::steady_clock::duration wait,
                            ServiceManager& manager) {
  if (auto st = manager.Connect(); !st) {
    return common::Wrap(std::move(st).error(), "служба ostrell: менеджер служб недоступен: {}");
  }
  auto state = manager.Query();
  if (!state) {
    if (common::Is(state.error(), ErrServiceNotInstalled)) return std::move(state).error();
    return common::Wrap(std::move(state).error(), "служба ostrell недоступна: {}");
  }
  // A running or pending service is not started again, only polled below.
  if (*state == ServiceManager::State::Stopped) {
    if (auto st = manager.Start(); !st) return common::Wrap(std::move(st).error(), "служба ostrell не запускается: {}");
  }
  // The deadline is checked between pings, so a ping begun after 9.9 s of a 10 s wait may still
  // use its own 5 s. With a wait of zero no ping is sent and the call fails.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = Ping(dial);
    if (st) return {};
    // Only "not running" is worth another try; a different error would not be cured by waiting.
    if (!common::Is(st.error(), ErrServiceNotRunning)) return st;
    if (!sleepFor(kStartPoll, ctx)) return contextError();
  }
  return common::Errorf(
      "служба ostrell не запустилась за {}: перезагрузите компьютер или переустановите приложение",
      durationText(wait));
}

common::Status RunRemote(std::stop_token ctx, const Dialer& dial, const std::string& holdID,
                         const client::Options& options) {
  if (ctx.stop_requested()) return contextError();
  auto dialed = dial();
  if (!dialed) return std::move(dialed).error();
  std::shared_ptr<Conn> conn = std::move(*dialed);
  // Declared before the watcher, so it is destroyed after it and the connection outlives the
  // thread that may close it.
  struct Closer {
    std::shared_ptr<Conn>& c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  // Dialing does not take ctx, so a stop during it is noticed here, before a run is requested.
  if (ctx.stop_requested()) return contextError();

  // The cancel request repeats this id, since it travels on a different connection.
  const std::string runID = newID();
  if (auto st = writeRequest(*conn, "run", runID, holdID, RunOptions::From(options)); !st) {
    return common::Wrap(std::move(st).error(), "служба ostrell: {}");
  }

  // The cancel watcher: tells the service on a connection of its own, then gives the run's
  // stream time to end with "done" before cutting it.
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  std::jthread watcher([&] {
    std::unique_lock lock(mu);
    // True means the run ended by itself; false means ctx was stopped first and the service must
    // be told.
    if (cv.wait(lock, ctx, [&] { return finished; })) return;
    // Released for the round trip, so that Finish can set the flag meanwhile.
    lock.unlock();
    (void)roundTrip(dial, "cancel", runID, "", std::nullopt, kCancelTimeout);
    lock.lock();
    // If the run ended during the round trip, this returns at once. Otherwise the close makes the
    // blocked readLine fail, and the loop below reports a cancellation.
    if (!cv.wait_for(lock, kCancelGrace, [&] { return finished; })) (void)conn->Close();
  });
  // Runs on every return below. The watcher waits on ctx, not on its own stop token, so the
  // jthread destructor alone would join a thread that nobody wakes. Setting the flag under the
  // mutex keeps the wake-up from being missed.
  struct Finish {
    std::mutex& mu;
    std::condition_variable_any& cv;
    bool& finished;
    std::jthread& watcher;
    ~Finish() {
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
      watcher.join();
    }
  } finish{mu, cv, finished, watcher};

  LineReader reader(*conn, kStreamBuffer);
  for (;;) {
    auto line = reader.readLine();
    if (!line) {
      // Tested first, because after a cancel the read error is usually the watcher's own close.
      if (ctx.stop_requested()) return contextError();
      if (common::Is(line.error(), common::ErrEOF)) return common::Error("служба ostrell закрыла соединение");
      return common::Wrap(std::move(line).error(), "служба ostrell: {}");
    }
    auto msg = decodeMessage(*line);
    // A line that does not decode is skipped and the run goes on.
    if (!msg) continue;
    if (msg->Kind == "event") {
      client::logEvent(options.Event, "{}", msg->Text);
    } else if (msg->Kind == "stats") {
      // Callbacks run on this thread, so a slow one holds up the reading of the stream.
      if (options.Stats && msg->Stats) options.Stats(*msg->Stats);
    } else if (msg->Kind == "profile") {
      if (options.Profile && msg->Profile) options.Profile(*msg->Profile);
    } else if (msg->Kind == "done") {
      if (msg->Canceled || msg->Preempted) {
        // The caller's own stop outranks the service's reason, so a run that was both stopped and
        // preempted counts as canceled.
        if (ctx.stop_requested()) return contextError();
        if (msg->Preempted) return common::Error(ErrTunnelBusy);
        return common::Error(common::ErrCanceled);
      }
      if (msg->Error.empty()) return {};
      if (msg->KeySessionEnded) return remoteError(msg->Error, common::Error(zr::ErrKeySessionExhausted));
      return remoteError(msg->Error);
    }
  }
}

}  // namespace svcipc
