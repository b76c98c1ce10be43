// src/proxy/server.cpp
#include "proxy/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <future>

#include "common/async.h"
#include "proxy/errors.h"
#include "proxy/target.h"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(15);
constexpr auto kFirstDeadline = std::chrono::seconds(30);
constexpr auto kPortRetryPause = std::chrono::milliseconds(150);

Status probePort(const asio::any_io_executor& ex, int port) {
  tcp::socket s(ex);
  error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)), ec);
  error_code ignored;
  s.close(ignored);
  if (ec) return common::Errorf("listen tcp4 0.0.0.0:{}: bind: {}", port, common::sysMessage(ec));
  return {};
}

// 127.0.0.1 only, IPv4 only, no socket options.
Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& ex, int port) {
  if (auto probe = probePort(ex, port); !probe) return probe.error();
  tcp::acceptor ln(ex);
  error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  ln.open(tcp::v4(), ec);
  if (!ec) ln.bind(ep, ec);
  if (ec) return common::Errorf("listen tcp4 127.0.0.1:{}: bind: {}", port, common::sysMessage(ec));
  ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Errorf("listen tcp4 127.0.0.1:{}: listen: {}", port, common::sysMessage(ec));
  return ln;
}

// Cancels a dial's context when the tunnel's context ends, for as long as it lives.
class cancelWith {
 public:
  cancelWith(Ctx parent, Ctx child) : parent_(std::move(parent)), id_(parent_->afterFunc([child] { child->cancel(); })) {}
  ~cancelWith() { parent_->stopFunc(id_); }
  cancelWith(const cancelWith&) = delete;
  cancelWith& operator=(const cancelWith&) = delete;

 private:
  Ctx parent_;
  std::uint64_t id_;
};

}  // namespace

void closers::add(std::function<void()> closeFn) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      list_.push_back(std::move(closeFn));
      return;
    }
  }
  closeFn();
}

void closers::closeAll() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lk(mu_);
    done_ = true;
    list.swap(list_);
  }
  for (auto& f : list) f();
}

Task<Result<std::uint8_t>> bufferedConn::peekByte() {
  if (pos_ < buf_.size()) co_return buf_[pos_];
  buf_.assign(4096, 0);
  pos_ = 0;
  auto n = co_await conn_->readSome(buf_);
  if (!n) {
    buf_.clear();
    co_return std::move(n).error();
  }
  buf_.resize(*n);
  co_return buf_[0];
}

void bufferedConn::unread(std::span<const std::uint8_t> bytes) {
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  buf_.insert(buf_.begin(), bytes.begin(), bytes.end());
}

Task<Result<std::size_t>> bufferedConn::readSome(std::span<std::uint8_t> buf) {
  if (pos_ < buf_.size()) {
    const std::size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  co_return co_await conn_->readSome(buf);
}

void tunnelEntry::close() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  ctx->cancel();  // runs the onCancel of every bound connection
  std::unique_lock lk(mu);
  released.wait(lk, [&] { return bound == 0; });
}

Server::Server(asio::any_io_executor ex, Config cfg, tcp::acceptor ln, int port)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      ln_(std::move(ln)),
      port_(port),
      direct_(cfg_.Direct),
      resolver_(cfg_.DNSCacheTTL, cfg_.Now),
      ctx_(Context::background()),
      changed_(Context::background()) {}

Server::~Server() = default;

void Server::logf(std::string_view line) const {
  if (cfg_.Logf) cfg_.Logf(line);
}

void Server::start() {
  {
    std::lock_guard lk(wgMu_);
    ++tasks_;
  }
  auto self = shared_from_this();
  asio::co_spawn(ln_.get_executor(), acceptLoop(), [self](std::exception_ptr) { self->taskDone(); });
}

void Server::taskDone() {
  std::lock_guard lk(wgMu_);
  if (--tasks_ == 0) wgCv_.notify_all();
}

Task<void> Server::acceptLoop() {
  for (;;) {
    auto strand = asio::make_strand(ex_);
    tcp::socket sock(strand);
    error_code ec;
    co_await ln_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ctx_->done()) co_return;
      logf(fmt::format("proxy: accept: accept tcp {}: {}", Addr(), common::sysMessage(ec)));
      co_await waitFor(ctx_, std::chrono::milliseconds(100));
      if (ctx_->done()) co_return;
      continue;
    }
    {
      std::lock_guard lk(wgMu_);
      ++tasks_;
    }
    auto self = shared_from_this();
    asio::co_spawn(strand, serve(std::make_shared<TcpConn>(std::move(sock))),
                   [self](std::exception_ptr) { self->taskDone(); });
  }
}

Task<void> Server::serve(std::shared_ptr<TcpConn> conn) {
  auto self = shared_from_this();
  auto rec = std::make_shared<connRecord>();
  rec->ctx = Context::withCancel(ctx_);
  // rec->cancel runs when the tunnel a dialled connection is bound to goes away.
  auto tunnelLost = std::make_shared<std::atomic<bool>>(false);
  rec->cancel = [c = rec->ctx, tunnelLost] {
    tunnelLost->store(true);
    c->cancel();
  };
  rec->cl = std::make_shared<closers>();
  std::weak_ptr<Server> weak = self;
  rec->cl->add([conn, weak, tunnelLost] {
    auto s = weak.lock();
    // While the server closes, or when the tunnel under a relay is lost, clients see a reset
    // rather than a clean end: a close-delimited body cut short must not read as complete.
    if ((s && s->closing_) || tunnelLost->load()) {
      conn->closeWithReset();
    } else {
      conn->close();
    }
  });
  const auto closeID = rec->ctx->afterFunc([cl = rec->cl] { cl->closeAll(); });
  conn->setDeadline(Clock::now() + kFirstDeadline);
  rec->conn = std::make_shared<bufferedConn>(conn);
  auto first = co_await rec->conn->peekByte();
  if (first) {
    if (*first == 0x05) {
      co_await serveSOCKS(self, rec);
    } else {
      co_await serveHTTP(self, rec);
    }
  }
  rec->cl->closeAll();
  rec->ctx->stopFunc(closeID);
  rec->ctx->cancel();
}

std::function<void()> Server::Attach(std::shared_ptr<Tunnel> tunnel, PolicyPtr policy) {
  auto e = std::make_shared<tunnelEntry>();
  e->tunnel = std::move(tunnel);
  e->dns = e->tunnel->DNSServers();
  e->policy = policy;
  e->ctx = Context::withCancel(ctx_);
  std::shared_ptr<tunnelEntry> prev;
  Ctx woken;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      e->ctx->cancel();
      return [] {};
    }
    prev = cur_;
    cur_ = e;
    policy_ = std::move(policy);
    woken = changed_;
    changed_ = Context::background();
  }
  woken->cancel();
  if (prev) prev->close();
  auto once = std::make_shared<std::once_flag>();
  auto self = shared_from_this();
  return [self, e, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard lk(self->mu_);
        if (self->cur_ == e) self->cur_ = nullptr;  // the policy stays
      }
      e->close();
    });
  };
}

Status Server::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] { first = true; });
  if (!first) return {};
  std::shared_ptr<tunnelEntry> cur;
  Ctx woken;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cur = std::move(cur_);
    cur_ = nullptr;
    woken = changed_;
    changed_ = Context::background();
  }
  woken->cancel();
  closing_ = true;
  ctx_->cancel();
  std::promise<error_code> closedLn;
  asio::post(ln_.get_executor(), [&] {
    error_code ec;
    ln_.close(ec);
    closedLn.set_value(ec);
  });
  const error_code ec = closedLn.get_future().get();
  if (cur) cur->close();
  {
    std::unique_lock lk(wgMu_);
    wgCv_.wait(lk, [&] { return tasks_ == 0; });
  }
  if (ec) return common::Errorf("close tcp {}: {}", Addr(), common::sysMessage(ec));
  return {};
}

Task<Result<std::shared_ptr<tunnelEntry>>> Server::acquire(Ctx ctx) {
  const auto until = Clock::now() + cfg_.TunnelWait;
  for (;;) {
    std::shared_ptr<tunnelEntry> cur;
    Ctx changed;
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      cur = cur_;
      changed = changed_;
      closed = closed_;
    }
    if (closed) co_return common::Error(ErrNoTunnel);
    if (cur) co_return cur;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) co_return common::Error(ErrNoTunnel);
    ++waiters_;
    const int which = co_await waitFor(changed, ctx, left);
    --waiters_;
    if (which < 0) co_return common::Error(ErrNoTunnel);
    if (which == 1) co_return ctx->err();
  }
}

Task<Result<Server::bound>> Server::acquireBound(Ctx ctx, std::function<void()> onCancel) {
  for (;;) {
    auto e = co_await acquire(ctx);
    if (!e) co_return std::move(e).error();
    std::shared_ptr<tunnelEntry> entry = *e;
    {
      std::lock_guard lk(entry->mu);
      if (entry->closed) continue;  // just replaced
      ++entry->bound;
    }
    // Outside the lock: on an entry that is ending already, onCancel runs here and now.
    const std::uint64_t id = entry->ctx->afterFunc(onCancel);
    auto once = std::make_shared<std::once_flag>();
    bound b;
    b.entry = entry;
    b.release = [entry, id, once] {
      std::call_once(*once, [&] {
        entry->ctx->stopFunc(id);
        std::lock_guard lk(entry->mu);
        if (--entry->bound == 0) entry->released.notify_all();
      });
    };
    co_return b;
  }
}

bool Server::directNow(const target& t) {
  std::shared_ptr<tunnelEntry> cur;
  PolicyPtr policy;
  {
    std::lock_guard lk(mu_);
    cur = cur_;
    policy = policy_;
  }
  static const std::vector<asio::ip::address_v4> none;
  return isDirect(t, cur ? cur->dns : none, policy);
}

Task<Result<Addrs>> Server::addrsFor(Ctx ctx, const std::shared_ptr<Tunnel>& t, const target& tg) {
  if (tg.addr) co_return Addrs{*tg.addr};
  co_return co_await resolver_.lookup(ctx, t, tg.name);
}

Task<Result<Dialed>> Server::dialTCP(Ctx ctx, std::function<void()> onCancel, std::string host, std::uint16_t port) {
  auto parsed = parseTarget(host, port);
  if (!parsed) co_return std::move(parsed).error();
  const target t = *parsed;
  auto ex = co_await asio::this_coro::executor;
  if (directNow(t)) {
    auto dctx = Context::withTimeout(ctx, kDialTimeout, ex);
    auto c = co_await direct_->DialContext(dctx, "tcp4", t.hostPort());
    if (!c) co_return std::move(c).error();
    co_return Dialed{*c, [] {}};
  }
  auto b = co_await acquireBound(ctx, onCancel);
  if (!b) co_return std::move(b).error();
  const auto entry = b->entry;
  const auto release = b->release;
  auto tctx = Context::withTimeout(ctx, kDialTimeout, ex);
  const cancelWith link(entry->ctx, tctx);
  auto addrs = co_await addrsFor(tctx, entry->tunnel, t);
  if (!addrs) {
    release();
    co_return std::move(addrs).error();
  }
  common::Error last("proxy: no address to dial");
  const std::size_t n = std::min<std::size_t>(addrs->size(), 3);
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = (*addrs)[i];
    const std::string hp = a.to_string() + ":" + std::to_string(t.port);
    if (!t.name.empty() && directResolved(asio::ip::address(a), entry->dns, entry->policy)) {
      auto c = co_await direct_->DialContext(tctx, "tcp4", hp);
      if (c) {
        release();
        co_return Dialed{*c, [] {}};
      }
      last = c.error();
    } else {
      auto c = co_await entry->tunnel->DialTCP(tctx, hp);
      if (c) co_return Dialed{*c, release};
      last = c.error();
    }
    if (tctx->done()) break;
  }
  release();
  co_return last;
}

Task<Result<DialedUDP>> Server::dialUDP(Ctx ctx, std::function<void()> onCancel, std::string host, std::uint16_t port) {
  auto parsed = parseTarget(host, port);
  if (!parsed) co_return std::move(parsed).error();
  const target t = *parsed;
  if (directNow(t)) {
    auto c = co_await direct_->DialContextUDP(ctx, "udp4", t.hostPort());
    if (!c) co_return std::move(c).error();
    co_return DialedUDP{*c, [] {}};
  }
  auto b = co_await acquireBound(ctx, onCancel);
  if (!b) co_return std::move(b).error();
  const auto entry = b->entry;
  const auto release = b->release;
  auto uctx = Context::withCancel(ctx);
  const cancelWith link(entry->ctx, uctx);
  auto addrs = co_await addrsFor(uctx, entry->tunnel, t);
  if (!addrs || addrs->empty()) {
    release();
    if (!addrs) co_return std::move(addrs).error();
    co_return common::Error(ErrNoIPv4);
  }
  const auto a = addrs->front();
  const std::string hp = a.to_string() + ":" + std::to_string(t.port);
  if (!t.name.empty() && directResolved(asio::ip::address(a), entry->dns, entry->policy)) {
    auto c = co_await direct_->DialContextUDP(uctx, "udp4", hp);
    release();
    if (!c) co_return std::move(c).error();
    co_return DialedUDP{*c, [] {}};
  }
  auto c = co_await entry->tunnel->DialUDP(uctx, hp);
  if (!c) {
    release();
    co_return std::move(c).error();
  }
  co_return DialedUDP{*c, release};
}

Task<Result<ServerPtr>> ListenContext(Ctx ctx, Config cfg) {
  using namespace std::chrono_literals;
  if (cfg.FirstPort < 1) cfg.FirstPort = 1080;
  if (cfg.LastPort < 1) cfg.LastPort = 1099;
  if (cfg.PreferredRetry == Clock::duration::zero()) cfg.PreferredRetry = 3s;
  if (!cfg.Direct) cfg.Direct = std::make_shared<SystemDialer>(15s, 30s);
  if (cfg.TunnelWait <= Clock::duration::zero()) cfg.TunnelWait = 10s;
  if (cfg.DNSCacheTTL < 1ns) cfg.DNSCacheTTL = 60s;
  if (!cfg.Now) cfg.Now = [] { return Clock::now(); };
  if (!ctx) ctx = Context::background();
  if (cfg.LastPort < cfg.FirstPort) {
    co_return common::Errorf("proxy: bad port range {}-{}", cfg.FirstPort, cfg.LastPort);
  }
  const bool preferredInRange = cfg.PreferredPort >= cfg.FirstPort && cfg.PreferredPort <= cfg.LastPort;
  const Clock::duration window = preferredInRange && cfg.PreferredRetry >= 1ns ? cfg.PreferredRetry : Clock::duration::zero();
  std::vector<int> candidates;
  if (preferredInRange) candidates.push_back(cfg.PreferredPort);
  for (int p = cfg.FirstPort; p <= cfg.LastPort; ++p) {
    if (!(preferredInRange && p == cfg.PreferredPort)) candidates.push_back(p);
  }
  auto ex = co_await asio::this_coro::executor;
  auto lnStrand = asio::make_strand(ex);
  std::optional<common::Error> last;
  std::optional<tcp::acceptor> ln;
  int chosen = 0;
  for (std::size_t i = 0; i < candidates.size() && !ln; ++i) {
    const int port = candidates[i];
    if (port <= 0 || port > 65535) continue;
    const auto start = Clock::now();
    for (;;) {
      if (ctx->done()) co_return ctx->err();
      auto r = listenLoopback(lnStrand, port);
      if (r) {
        ln.emplace(std::move(*r));
        chosen = port;
        break;
      }
      last = r.error();
      if (i == 0 && window > Clock::duration::zero() && Clock::now() - start < window) {
        co_await waitFor(ctx, kPortRetryPause);
        if (ctx->done()) co_return ctx->err();
        continue;
      }
      break;
    }
  }
  if (!ln) {
    if (!last) co_return common::Error(ErrNoPort);
    co_return common::Error(ErrNoPort, fmt::format("{}: {}", ErrNoPort.text, last->message()));
  }
  if (cfg.PreferredPort > 0 && chosen != cfg.PreferredPort && cfg.Logf) {
    cfg.Logf(fmt::format("proxy: port {} busy, listening on {}", cfg.PreferredPort, chosen));
  }
  auto s = std::make_shared<Server>(ex, std::move(cfg), std::move(*ln), chosen);
  s->start();
  co_return s;
}

}  // namespace proxy
