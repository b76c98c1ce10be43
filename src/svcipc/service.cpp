// src/svcipc/service.cpp
#include "svcipc/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>

#include "authority/authority.h"
#include "client/killswitch.h"
#include "common/bytes.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/text.h"
#include "svcipc/redact.h"
#include "zr/session_cipher.h"

namespace svcipc {

namespace {

using Clock = std::chrono::steady_clock;

inline const common::ErrorKind ErrRequestBudget{"request buffers of the service are full"};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Text for a reply: the request's own text (a key, a mode) may be arbitrarily long.
std::string bounded(std::string s) {
  if (s.size() <= kMaxReplyText) return s;
  std::size_t cut = kMaxReplyText;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  s.resize(cut);
  return s + "…";
}

// A word for a log line: plain names as they are, anything else quoted and cut.
std::string logWord(std::string_view s) {
  const bool plain = !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '-' || ch == '_' || ch == ':' || ch == '[' || ch == ']';
  });
  return plain ? std::string(s) : common::quote(bounded(std::string(s)));
}

}  // namespace

std::string idDigest(std::string_view id) {
  if (id.empty()) return "-";
  const auto sum = common::sha256(common::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return common::hexEncode(common::ByteView(sum.data(), 4));
}

common::Status requireTrustedServer(const zr::Config& config) {
  return authority::RequireAuthorizedServerWithClient(config.Host, common::defaultHttpClient());
}

struct TunnelService::Client {
  std::shared_ptr<Conn> conn;
  Peer peer;
  Clock::time_point accepted;
  std::atomic<bool> requested{false};     // the first line is in (or the client is refused)
  std::atomic<std::int64_t> writingSince{0};  // steady-clock ns of the write in progress, 0: none
  std::thread thread;
  bool done = false;  // under mu_
};

struct TunnelService::Run {
  std::string id;
  std::string owner;
  std::stop_source stop;
  std::atomic<bool> canceled{false};
  std::atomic<bool> preempted{false};
  bool finished = false;  // under mu_
};

// A run's messages to its client: the engine's callbacks queue them without waiting, one
// writer sends them. A client that lets the queue grow past the limit is dropped.
class TunnelService::Stream {
 public:
  Stream(TunnelService& svc, Client& c, const std::string& runID)
      : svc_(svc), c_(c), runID_(runID), thread_([this] { loop(); }) {}
  ~Stream() { finish(); }

  void push(const Message& m) {
    std::string line = encodeMessage(m) + "\n";
    std::size_t unsent = 0;
    {
      std::lock_guard lock(mu_);
      if (failed_) return;
      if (queued_ + line.size() > svc_.cfg_.limits.streamQueueLimit) {
        failed_ = true;
        unsent = queued_;
      } else {
        queued_ += line.size();
        q_.push_back(std::move(line));
      }
    }
    cv_.notify_all();
    if (unsent > 0) {
      svc_.log(fmt::format("run={} client dropped: it does not read ({} bytes unsent)", idDigest(runID_), unsent));
      (void)c_.conn->Close();
    }
  }

  // Sends what is queued (each write bounded by the service's write deadline), then stops.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failed_ || closing_ || !q_.empty(); });
        if (failed_ || q_.empty()) return;
        line = std::move(q_.front());
        q_.pop_front();
        queued_ -= line.size();
      }
      if (!svc_.write(c_, line)) {
        std::lock_guard lock(mu_);
        failed_ = true;
        return;
      }
    }
  }

  TunnelService& svc_;
  Client& c_;
  const std::string& runID_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t queued_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

TunnelService::TunnelService(Config config) : cfg_(std::move(config)) {
  if (cfg_.firewall) {
    if (auto present = cfg_.firewall->Present(); !present) {
      log("kill switch: firewall check failed: " + present.error().message());
    } else if (*present) {
      leftoverRulesUntil_ = Clock::now() + cfg_.limits.holdGrace;
      log(fmt::format("kill switch: firewall rules of an earlier run kept for {}: a series may resume",
                      common::formatDuration(cfg_.limits.holdGrace)));
    }
  }
  housekeeper_ = std::thread([this] { housekeeping(); });
}

TunnelService::~TunnelService() { Shutdown(); }

void TunnelService::log(std::string_view line) {
  if (cfg_.log) cfg_.log(redactKeys(line));
}

// Floods are told once a second, with the count of what was left out.
void TunnelService::logLimited(std::string_view line) {
  std::size_t skipped = 0;
  {
    std::lock_guard lock(limitMu_);
    const auto now = Clock::now();
    if (now - lastLimitLog_ < std::chrono::seconds(1)) {
      ++limitRefusals_;
      return;
    }
    lastLimitLog_ = now;
    skipped = std::exchange(limitRefusals_, 0);
  }
  if (skipped == 0) {
    log(line);
  } else {
    log(fmt::format("{} (and {} more like it)", line, skipped));
  }
}

bool TunnelService::write(Client& c, std::string_view data) {
  c.writingSince = nowNs();
  const auto st = c.conn->Write(data);
  c.writingSince = 0;
  return st.ok();
}

bool TunnelService::reply(Client& c, const Message& m) { return write(c, encodeMessage(m) + "\n"); }

void TunnelService::Accept(std::shared_ptr<Conn> conn) {
  common::Result<Peer> peer = cfg_.identify ? cfg_.identify(*conn) : common::Result<Peer>(Peer{.allowed = true});
  if (!peer) {
    logLimited("connection refused: " + peer.error().message());
    (void)conn->Close();
    return;
  }
  std::lock_guard lock(mu_);
  if (shutdown_) {
    (void)conn->Close();
    return;
  }
  reapClients();
  User& u = users_[peer->user];
  if (clients_.size() >= cfg_.limits.maxConnections || u.connections >= cfg_.limits.maxConnectionsPerUser) {
    logLimited(fmt::format("connection of user={} refused: {} connections open, {} of them its own", logWord(peer->user),
                           clients_.size(), u.connections));
    (void)conn->Close();
    return;
  }
  ++u.connections;
  auto c = std::make_shared<Client>();
  c->conn = std::move(conn);
  c->peer = std::move(*peer);
  c->accepted = Clock::now();
  clients_.push_back(c);
  c->thread = std::thread([this, c] {
    serve(*c);
    (void)c->conn->Close();
    finishClient(*c);
  });
}

// Under mu_. A finished client's thread has nothing left to do but return; its descriptor
// closes with the last reference.
void TunnelService::reapClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void TunnelService::finishClient(Client& c) {
  {
    std::lock_guard lock(mu_);
    User& u = users_[c.peer.user];
    if (u.connections > 0 && --u.connections == 0) u.lastGone = Clock::now();
    c.done = true;
  }
  cv_.notify_all();
}

void TunnelService::Shutdown() {
  std::list<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    if (shutdown_ && !housekeeper_.joinable()) return;
    shutdown_ = true;
    for (auto& [id, r] : runs_) {
      r->canceled = true;
      r->stop.request_stop();
    }
    for (auto& c : clients_) (void)c->conn->Close();
    clients.swap(clients_);
  }
  cv_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
  for (auto& c : clients) c->thread.join();
  std::map<std::string, Hold> holds;
  {
    std::lock_guard lock(mu_);
    holds.swap(holds_);
  }
  for (auto& [id, h] : holds) h.hold->Release();
}

// Deadlines of every connection, and holds whose user has gone.
void TunnelService::housekeeping() {
  std::unique_lock lock(mu_);
  while (!shutdown_) {
    cv_.wait_for(lock, std::chrono::milliseconds(200));
    if (shutdown_) break;
    reapClients();  // also when no new connection can be accepted
    const auto now = Clock::now();
    const std::int64_t nowN = nowNs();
    const auto& lim = cfg_.limits;
    for (auto& c : clients_) {
      if (c->done) continue;
      if (!c->requested && now - c->accepted > lim.firstLineDeadline) {
        c->requested = true;
        logLimited(fmt::format("connection of user={} closed: no request within {}", logWord(c->peer.user),
                               common::formatDuration(lim.firstLineDeadline)));
        (void)c->conn->Close();
      }
      const std::int64_t since = c->writingSince;
      if (since != 0 && nowN - since > std::chrono::duration_cast<std::chrono::nanoseconds>(lim.writeDeadline).count()) {
        c->writingSince = 0;
        logLimited(fmt::format("connection of user={} dropped: a write waited over {}", logWord(c->peer.user),
                               common::formatDuration(lim.writeDeadline)));
        (void)c->conn->Close();
      }
    }
    std::vector<std::pair<std::string, Hold>> expired;
    for (auto it = holds_.begin(); it != holds_.end();) {
      const User& u = users_[it->second.owner];
      if (u.connections == 0 && now - u.lastGone > lim.holdGrace) {
        expired.emplace_back(it->first, std::move(it->second));
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
    // Left by a service that died: gone unless a series came back for them.
    bool removeLeftover = false;
    if (leftoverRulesUntil_ && now > *leftoverRulesUntil_) {
      removeLeftover = holds_.empty() && expired.empty();
      if (removeLeftover || !holds_.empty()) leftoverRulesUntil_.reset();
    }
    if (removeLeftover) {
      lock.unlock();
      if (auto st = cfg_.firewall->Remove(); !st) {
        log("kill switch: firewall rules of an earlier run not removed: " + st.error().message());
      } else {
        log("kill switch: firewall rules of an earlier run removed: no series resumed");
      }
      lock.lock();
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& [id, h] : expired) {
        log(fmt::format("hold={} of user={} released: no client of its user for {}", idDigest(id), logWord(h.owner),
                        common::formatDuration(lim.holdGrace)));
        h.hold->Release();
      }
      lock.lock();
    }
  }
}

// The first request line, charged against the service's and its user's budgets while it is
// read: one account cannot starve the others' requests.
common::Result<std::string> TunnelService::readRequest(Client& c) {
  std::string line;
  std::size_t charged = 0;
  const auto refund = [&] {
    std::lock_guard lock(mu_);
    bufferedRequests_ -= charged;
    users_[c.peer.user].buffered -= charged;
  };
  struct Refund {
    const decltype(refund)& f;
    ~Refund() { f(); }
  } atEnd{refund};
  std::array<char, 4096> buf{};
  for (;;) {
    auto n = c.conn->Read(buf);
    if (!n) return std::move(n).error();
    if (*n == 0) return common::Error(common::ErrEOF);
    const void* nl = std::memchr(buf.data(), '\n', *n);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) : *n;
    if (line.size() + take > kMaxLine) return common::Error(ErrLineTooLong);
    {
      std::lock_guard lock(mu_);
      User& u = users_[c.peer.user];
      if (bufferedRequests_ + take > cfg_.limits.requestBudget ||
          u.buffered + take > cfg_.limits.requestBudgetPerUser) {
        return common::Error(ErrRequestBudget);
      }
      bufferedRequests_ += take;
      u.buffered += take;
      charged += take;
    }
    line.append(buf.data(), take);
    if (nl != nullptr) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

void TunnelService::serve(Client& c) {
  const std::string user = logWord(c.peer.user);
  if (!c.peer.allowed) {
    // The request is read (and ignored) first: closing on unread bytes would reset the
    // connection and take the answer with it.
    (void)readRequest(c);
    c.requested = true;
    logLimited(fmt::format("connection of user={} refused: not allowed to drive the tunnel", user));
    (void)reply(c, Message{.Kind = "done", .Error = c.peer.refusal});
    return;
  }
  auto line = readRequest(c);
  c.requested = true;
  if (!line) {
    if (common::Is(line.error(), ErrRequestBudget)) {
      logLimited(fmt::format("connection of user={} dropped: {}", user, line.error().message()));
    } else if (!common::Is(line.error(), common::ErrEOF) && !common::Is(line.error(), common::ErrClosed)) {
      log(fmt::format("bad request from user={}: {}", user, line.error().message()));
      (void)reply(c, Message{.Kind = "done", .Error = line.error().message()});
    }
    return;
  }
  auto req = decodeRequest(*line);
  line->clear();
  line->shrink_to_fit();
  if (!req) {
    const std::string why = bounded(req.error().message());
    log(fmt::format("bad request from user={}: {}", user, common::quote(why)));
    (void)reply(c, Message{.Kind = "done", .Error = "bad request: " + why});
    return;
  }
  if (req->Op == "ping") {
    (void)reply(c, Message{.Kind = "ok"});
  } else if (req->Op == "cancel") {
    std::shared_ptr<Run> r;
    {
      std::lock_guard lock(mu_);
      // Another user's ID is as good as an unknown one.
      if (auto it = runs_.find(req->RunID); it != runs_.end() && it->second->owner == c.peer.user) r = it->second;
    }
    log(fmt::format("cancel run={} user={} found={}", idDigest(req->RunID), user, r != nullptr));
    if (r) {
      r->canceled = true;
      r->stop.request_stop();
    }
    (void)reply(c, Message{.Kind = "ok"});
  } else if (req->Op == "release_hold") {
    std::shared_ptr<client::AdapterHold> h;
    {
      std::lock_guard lock(mu_);
      if (auto it = holds_.find(req->HoldID); it != holds_.end() && it->second.owner == c.peer.user) {
        h = it->second.hold;
        holds_.erase(it);
      }
    }
    log(fmt::format("release_hold hold={} user={} found={}", idDigest(req->HoldID), user, h != nullptr));
    if (h) h->Release();
    (void)reply(c, Message{.Kind = "ok"});
  } else if (req->Op == "run") {
    run(c, *req);
  } else {
    const std::string op = common::quote(bounded(req->Op));
    log(fmt::format("unknown op {} from user={}", op, user));
    (void)reply(c, Message{.Kind = "done", .Error = "unknown op " + op});
  }
}

void TunnelService::run(Client& c, const Request& req) {
  const std::string user = logWord(c.peer.user);
  auto me = std::make_shared<Run>();
  me->id = req.RunID.empty() ? newID() : req.RunID;
  me->owner = c.peer.user;
  const std::string runLog = idDigest(me->id);
  const auto refuse = [&](std::string why, std::string answer, bool busy = false) {
    log(fmt::format("run={} user={} refused: {}", runLog, user, why));
    (void)reply(c, Message{.Kind = "done", .Error = bounded(std::move(answer)), .Preempted = busy});
  };
  if (!req.Options) return refuse("no options", "run without options");
  if (auto st = req.Options->Validate(); !st) {
    return refuse(common::quote(bounded(st.error().message())), st.error().message());
  }
  auto key = zr::ParseConfig(req.Options->ConnectionString);
  if (!key) return refuse("invalid connection key", key.error().message());
  const std::string server = logWord(key->Host) + ":" + std::to_string(key->ControlPort);

  // The application checks the server too; the service must not take its word for it.
  bool trusted = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = holds_.find(req.HoldID); !req.HoldID.empty() && it != holds_.end() &&
                                           it->second.owner == c.peer.user && it->second.trustedHost == key->Host) {
      trusted = true;  // checked when the hold was made, while the network was open
    }
  }
  if (!trusted && cfg_.trust) {
    if (auto st = cfg_.trust(*key); !st) {
      return refuse(fmt::format("server={} not trusted", server), st.error().message());
    }
  }

  std::unique_lock slot(slotMu_);
  std::shared_ptr<Run> prev;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    busy = current_ && current_->owner != c.peer.user;
    for (const auto& [id, h] : holds_) busy = busy || h.owner != c.peer.user;
    if (!busy) prev = current_;
  }
  if (busy) return refuse("another user has the tunnel", std::string(kBusyOtherUser), true);
  if (prev) {
    log(fmt::format("run={} preempts run={}", runLog, idDigest(prev->id)));
    prev->preempted = true;
    prev->stop.request_stop();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, cfg_.limits.preemptWait, [&] { return prev->finished; })) {
      lock.unlock();
      return refuse("the run before did not stop",
                    fmt::format("служба ostrell: предыдущее подключение не остановилось за {}",
                                common::formatDuration(cfg_.limits.preemptWait)));
    }
  }
  client::Options o = req.Options->ToOptions();
  o.CensusProcessFilter = c.peer.ownsProcess;
  std::shared_ptr<client::AdapterHold> runHold;  // a hold for this run only
  std::vector<std::pair<std::string, Hold>> released;
  std::string adopted;
  {
    std::lock_guard lock(mu_);
    current_ = me;
    runs_[me->id] = me;
    if (!req.HoldID.empty()) {
      if (auto it = holds_.find(req.HoldID); it != holds_.end()) {
        it->second.hold->SetAllowLAN(req.Options->AllowLAN);
        o.KillSwitch = it->second.hold;
      } else {
        // A hold the user's earlier client left (it restarted): the new series takes it over,
        // so nothing leaks while it reconnects.
        Hold h{.owner = c.peer.user, .hold = nullptr, .trustedHost = key->Host};
        for (auto mine = holds_.begin(); mine != holds_.end(); ++mine) {
          if (mine->second.owner != c.peer.user) continue;
          adopted = mine->first;
          h.hold = std::move(mine->second.hold);
          holds_.erase(mine);
          break;
        }
        if (!h.hold) h.hold = std::make_shared<client::AdapterHold>();
        h.hold->SetAllowLAN(req.Options->AllowLAN);
        o.KillSwitch = h.hold;
        holds_[req.HoldID] = std::move(h);
      }
    } else {
      for (auto it = holds_.begin(); it != holds_.end();) {
        released.emplace_back(it->first, std::move(it->second));
        it = holds_.erase(it);
      }
      if (req.Options->KillSwitch) {
        runHold = std::make_shared<client::AdapterHold>();
        runHold->SetAllowLAN(req.Options->AllowLAN);
        o.KillSwitch = runHold;
      }
    }
  }
  slot.unlock();
  for (auto& [id, h] : released) {
    log(fmt::format("hold={} of user={} released: the same user runs without it", idDigest(id), user));
    h.hold->Release();
  }
  if (!adopted.empty()) log(fmt::format("hold={} adopted as hold={}", idDigest(adopted), idDigest(req.HoldID)));
  log(fmt::format("run={} user={} hold={} server={}", runLog, user, idDigest(req.HoldID), server));

  Stream stream(*this, c, me->id);
  o.Event = [&](std::string_view line) {
    log(fmt::format("run={}: {}", runLog, common::quote(line)));
    stream.push(Message{.Kind = "event", .Text = std::string(line)});
  };
  o.Stats = [&](const client::Stats& s) { stream.push(Message{.Kind = "stats", .Stats = s}); };
  o.Profile = [&](const zr::Profile& p) { stream.push(Message{.Kind = "profile", .Profile = p}); };

  // A client that goes away cancels its run; anything else it sends is ignored.
  std::thread watch([&c, me] {
    std::array<char, 512> buf{};
    for (;;) {
      auto n = c.conn->Read(buf);
      if (!n || *n == 0) break;
    }
    if (!me->stop.stop_requested()) {
      me->canceled = true;
      me->stop.request_stop();
    }
  });

  const common::Status st = cfg_.run(me->stop.get_token(), std::move(o));
  if (runHold) runHold->Release();
  // The tunnel is free before the client hears of it: a client that does not read cannot
  // keep the next run waiting.
  {
    std::lock_guard lock(mu_);
    runs_.erase(me->id);
    if (current_ == me) current_ = nullptr;
    me->finished = true;
  }
  cv_.notify_all();

  Message done{.Kind = "done"};
  done.Preempted = me->preempted;
  done.Canceled = me->canceled && !done.Preempted;
  if (!st) {
    done.Error = st.error().message();
    done.KeySessionEnded = common::Is(st.error(), zr::ErrKeySessionExhausted);
  }
  log(fmt::format("run={} done error={} canceled={} preempted={}", runLog, common::quote(done.Error), done.Canceled,
                  done.Preempted));
  stream.push(done);
  stream.finish();
  (void)c.conn->Close();  // wakes the watcher
  watch.join();
}

}  // namespace svcipc
