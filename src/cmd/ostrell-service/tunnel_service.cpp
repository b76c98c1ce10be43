// src/cmd/ostrell-service/tunnel_service.cpp
#include "tunnel_service.h"

#include <array>
#include <atomic>

#include "client/killswitch.h"
#include "common/text.h"
#include "svcipc/redact.h"
#include "zr/session_cipher.h"

namespace service {

namespace {
// Answers one request per connection on a worker thread and lets a single tunnel run be active at
// a time. serve() decodes the line and answers at once, or hands a run request to run(), which
// stops the run in current_, waits on cv_ until that one is finished, registers itself and blocks
// in the runner while events stream back. mu_ guards the maps, the worker list, current_ and
// shutdown_, and is not held while a runner works or a hold is released. slotMu_ is taken before
// mu_ and spans the whole hand-over.
constexpr std::size_t kRequestBuffer = 65536;
}

// Shared by the maps, the watcher thread and whoever cancels or preempts the run. The two flags
// record why the stop was requested, which a stop token alone can't tell.
struct TunnelService::Run {
  std::string id;
  std::stop_source stop;
  std::atomic<bool> canceled{false};
  std::atomic<bool> preempted{false};
  bool finished = false;  // under mu_
};

TunnelService::TunnelService(Runner run, Log log) : runner_(std::move(run)), log_(std::move(log)) {}

TunnelService::~TunnelService() { Shutdown(); }

// Lines pass through redactKeys before they reach the sink; run() logs a raw ConnectionString and
// relies on that.
void TunnelService::log(std::string_view line) {
  if (log_) log_(svcipc::redactKeys(line));
}

void TunnelService::answer(svcipc::Conn& conn, const svcipc::Message& m) {
  (void)conn.Write(svcipc::encodeMessage(m) + "\n");
}

// Needs mu_ held. A worker sets done under mu_ as its last step, so join() here waits for a thread
// that no longer needs the lock.
void TunnelService::reapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TunnelService::Accept(std::shared_ptr<svcipc::Conn> conn) {
  std::lock_guard lock(mu_);
  reapWorkers();
  if (shutdown_) {
    (void)conn->Close();
    return;
  }
  // The thread keeps a reference to its list element, which std::list keeps valid through other
  // insertions, erasures and the swap in Shutdown(). mu_ stays held until w.thread is assigned, so
  // the worker can't be marked done and reaped before that.
  auto& w = workers_.emplace_back();
  w.conn = conn;
  w.thread = std::thread([this, conn, &w] {
    serve(*conn);
    (void)conn->Close();
    std::lock_guard l(mu_);
    w.done = true;
  });
}

void TunnelService::Shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& [id, r] : runs_) {
      r->canceled = true;
      r->stop.request_stop();
    }
    // Unblocks workers waiting in a read. It also ends a run that passed the shutdown_ check but
    // was not yet in runs_: its watcher's read stops and requests the cancel.
    for (auto& w : workers_) (void)w.conn->Close();
    workers.swap(workers_);
  }
  // Joined without mu_, which the workers need in order to finish. The holds go last, when no run
  // is left to use or add one.
  for (auto& w : workers) w.thread.join();
  std::map<std::string, std::shared_ptr<client::AdapterHold>> holds;
  {
    std::lock_guard lock(mu_);
    holds.swap(holds_);
  }
  for (auto& [id, h] : holds) h->Release();
}

void TunnelService::serve(svcipc::Conn& conn) {
  svcipc::LineReader reader(conn, kRequestBuffer);
  auto line = reader.readLine();
  if (!line) {
    if (!common::Is(line.error(), common::ErrEOF) && !common::Is(line.error(), common::ErrClosed)) {
      log(fmt::format("bad request: {}", line.error().message()));
      answer(conn, svcipc::Message{.Kind = "done", .Error = line.error().message()});
    }
    return;
  }
  auto req = svcipc::decodeRequest(*line);
  if (!req) {
    log(fmt::format("bad request: {}", req.error().message()));
    answer(conn, svcipc::Message{.Kind = "done", .Error = "bad request: " + req.error().message()});
    return;
  }
  if (req->Op == "ping") {
    answer(conn, svcipc::Message{.Kind = "ok"});
  } else if (req->Op == "cancel") {
    std::shared_ptr<Run> r;
    {
      std::lock_guard lock(mu_);
      if (auto it = runs_.find(req->RunID); it != runs_.end()) r = it->second;
    }
    log(fmt::format("cancel run={} found={}", req->RunID, r != nullptr));
    // An unknown ID is still answered with ok, since the run may have ended already.
    if (r) {
      r->canceled = true;
      r->stop.request_stop();
    }
    answer(conn, svcipc::Message{.Kind = "ok"});
  } else if (req->Op == "release_hold") {
    std::shared_ptr<client::AdapterHold> h;
    {
      std::lock_guard lock(mu_);
      // Taken out of the map under the lock, so two requests for one ID can't both release the
      // hold.
      if (auto it = holds_.find(req->HoldID); it != holds_.end()) {
        h = it->second;
        holds_.erase(it);
      }
    }
    log(fmt::format("release_hold hold={} found={}", req->HoldID, h != nullptr));
    if (h) h->Release();
    answer(conn, svcipc::Message{.Kind = "ok"});
  } else if (req->Op == "run") {
    run(conn, *req);
  } else {
    log(fmt::format("unknown op {}", common::quote(req->Op)));
    answer(conn, svcipc::Message{.Kind = "done", .Error = "unknown op " + common::quote(req->Op)});
  }
}

void TunnelService::run(svcipc::Conn& conn, const svcipc::Request& req) {
  if (!req.Options) {
    answer(conn, svcipc::Message{.Kind = "done", .Error = "run without options"});
    return;
  }
  if (auto st = req.Options->Validate(); !st) {
    log(fmt::format("run={} refused: {}", req.RunID, st.error().message()));
    answer(conn, svcipc::Message{.Kind = "done", .Error = st.error().message()});
    return;
  }
  auto me = std::make_shared<Run>();
  me->id = req.RunID.empty() ? svcipc::newID() : req.RunID;

  // Held until this run is current_. Otherwise two starts could preempt the same run and then both
  // take its place.
  std::unique_lock slot(slotMu_);
  std::shared_ptr<Run> prev;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    prev = current_;
  }
  if (prev) {
    log(fmt::format("run={} preempts run={}", me->id, prev->id));
    prev->preempted = true;
    prev->stop.request_stop();
    std::unique_lock lock(mu_);
    // prev sets finished after its runner has returned, so two runners don't overlap. If it ended
    // before this wait, the predicate is true at once.
    cv_.wait(lock, [&] { return prev->finished; });
  }
  client::Options o = req.Options->ToOptions();
  std::shared_ptr<client::AdapterHold> runHold;  // a hold for this run only
  {
    std::lock_guard lock(mu_);
    current_ = me;
    runs_[me->id] = me;
    // A hold under a client's ID stays in holds_ after the run, and the next run with that ID
    // reuses it. Without an ID, the hold is released as soon as the runner returns.
    if (!req.HoldID.empty()) {
      auto& h = holds_[req.HoldID];
      if (!h) h = std::make_shared<client::AdapterHold>();
      o.KillSwitch = h;
    } else if (req.Options->KillSwitch) {
      runHold = std::make_shared<client::AdapterHold>();
      o.KillSwitch = runHold;
    }
  }
  slot.unlock();
  log(fmt::format("run={} hold={} key={}", me->id, req.HoldID, req.Options->ConnectionString));

  // Keeps messages whole if callbacks come from several threads. The callbacks capture locals by
  // reference, so the runner must not call them after it returns.
  std::mutex writeMu;
  const auto send = [&](const svcipc::Message& m) {
    std::lock_guard lock(writeMu);
    answer(conn, m);
  };
  o.Event = [&](std::string_view line) {
    log(fmt::format("run={}: {}", me->id, line));
    send(svcipc::Message{.Kind = "event", .Text = std::string(line)});
  };
  o.Stats = [&](const client::Stats& s) { send(svcipc::Message{.Kind = "stats", .Stats = s}); };
  o.Profile = [&](const zr::Profile& p) { send(svcipc::Message{.Kind = "profile", .Profile = p}); };

  // A client that goes away cancels its run; anything else it sends is ignored.
  std::thread watch([&conn, me] {
    std::array<char, 512> buf{};
    for (;;) {
      auto n = conn.Read(buf);
      if (!n || *n == 0) break;
    }
    // A stop already requested by a cancel or a preemption keeps its own reason.
    if (!me->stop.stop_requested()) {
      me->canceled = true;
      me->stop.request_stop();
    }
  });

  const common::Status st = runner_(me->stop.get_token(), std::move(o));
  if (runHold) runHold->Release();

  svcipc::Message done{.Kind = "done"};
  done.Preempted = me->preempted;
  // Preemption wins when both flags are set, so the client sees one reason.
  done.Canceled = me->canceled && !done.Preempted;
  if (!st) {
    done.Error = st.error().message();
    done.KeySessionEnded = common::Is(st.error(), zr::ErrKeySessionExhausted);
  }
  log(fmt::format("run={} done error={} canceled={} preempted={}", me->id, common::quote(done.Error), done.Canceled,
                  done.Preempted));
  send(done);
  {
    // Erased in the same locked step that sets finished: a waiting successor may use the same ID,
    // and a later erase would drop its entry.
    std::lock_guard lock(mu_);
    runs_.erase(me->id);
    if (current_ == me) current_ = nullptr;
    me->finished = true;
  }
  cv_.notify_all();
  (void)conn.Close();  // wakes the watcher
  watch.join();
}

}  // namespace service
