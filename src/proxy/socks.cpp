// src/proxy/socks.cpp
#include "proxy/socks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

#include "common/net.h"
#include "common/text.h"
#include "proxy/errors.h"
#include "proxy/server.h"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxTargets = 256;
constexpr auto kOpenTimeout = std::chrono::seconds(4);
constexpr auto kReplyIdle = std::chrono::seconds(120);

Task<bool> readFull(StreamConn& c, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await c.readSome(out.subspan(got));
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

std::vector<std::uint8_t> reply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

Task<void> writeReply(StreamConn& c, std::uint8_t code) {
  const auto r = reply(code);
  (void)co_await c.writeAll(r);
}

// Tasks of one strand, counted; wait() returns when none is left.
class strandWaitGroup {
 public:
  explicit strandWaitGroup(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void add() { ++n_; }
  void done() {
    if (--n_ == 0) timer_.cancel();
  }
  Task<void> wait() {
    while (n_ > 0) {
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  int n_ = 0;
};

struct udpTarget {
  DatagramPtr conn;
  std::shared_ptr<closers> sc = std::make_shared<closers>();
  std::function<void()> release;
  std::string host;
  std::uint16_t port = 0;
};

class udpAssociation : public std::enable_shared_from_this<udpAssociation> {
 public:
  udpAssociation(std::shared_ptr<Server> s, Ctx ctx, std::shared_ptr<udp::socket> relay, std::uint16_t expectPort,
                 asio::any_io_executor ex)
      : server_(std::move(s)), ctx_(std::move(ctx)), relay_(std::move(relay)), expectPort_(expectPort), pumps_(ex) {}

  Task<void> run();
  void closeTargets();
  Task<void> waitPumps() { return pumps_.wait(); }

 private:
  Task<void> forward(std::string host, std::uint16_t port, std::vector<std::uint8_t> payload);
  Task<std::shared_ptr<udpTarget>> open(std::string host, std::uint16_t port, std::string key);
  Task<void> pumpReplies(std::shared_ptr<udpTarget> t, std::string key);

  std::shared_ptr<Server> server_;
  Ctx ctx_;
  std::shared_ptr<udp::socket> relay_;
  std::uint16_t expectPort_;
  std::mutex mu_;
  std::optional<udp::endpoint> client_;
  std::map<std::string, std::shared_ptr<udpTarget>> targets_;
  bool closed_ = false;
  strandWaitGroup pumps_;
};

Task<void> udpAssociation::run() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = co_await relay_->async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (relay_->is_open() && ec == asio::error::connection_refused) continue;
      co_return;
    }
    if (!from.address().is_loopback()) continue;
    if (expectPort_ != 0 && from.port() != expectPort_) continue;
    {
      std::lock_guard lk(mu_);
      if (!client_) client_ = from;
      if (from != *client_) continue;
    }
    auto d = parseSocksUDP(std::span<const std::uint8_t>(buf.data(), n));
    if (!d) continue;
    co_await forward(d->host, d->port, std::vector<std::uint8_t>(d->payload.begin(), d->payload.end()));
  }
}

Task<void> udpAssociation::forward(std::string host, std::uint16_t port, std::vector<std::uint8_t> payload) {
  const std::string key = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::shared_ptr<udpTarget> t;
  std::size_t count = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = targets_.find(key); it != targets_.end()) t = it->second;
    count = targets_.size();
  }
  if (!t) {
    if (count >= kMaxTargets) co_return;
    t = co_await open(host, port, key);
    if (!t) co_return;
  }
  (void)co_await t->conn->send(payload);  // write errors are ignored
}

Task<std::shared_ptr<udpTarget>> udpAssociation::open(std::string host, std::uint16_t port, std::string key) {
  auto ex = co_await asio::this_coro::executor;
  auto octx = Context::withTimeout(ctx_, kOpenTimeout, ex);
  auto t = std::make_shared<udpTarget>();
  t->host = host;
  t->port = port;
  // Named, not a temporary lambda inside the co_await: GCC 12 destroys such a temporary
  // twice, which dropped the target's closers while the target still used them.
  std::function<void()> onCancel = [sc = t->sc] { sc->closeAll(); };
  auto d = co_await server_->dialUDP(octx, onCancel, host, port);
  if (!d) co_return nullptr;
  t->conn = d->conn;
  t->release = d->release;
  t->sc->add([c = d->conn] { c->close(); });
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      targets_[key] = t;
      pumps_.add();
      asio::co_spawn(ex, pumpReplies(t, key), asio::detached);
      co_return t;
    }
  }
  t->sc->closeAll();
  t->release();
  co_return nullptr;
}

Task<void> udpAssociation::pumpReplies(std::shared_ptr<udpTarget> t, std::string key) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await t->conn->receive(buf, Clock::now() + kReplyIdle);
    if (!n) break;
    const auto pkt = buildSocksUDP(t->host, t->port, std::span<const std::uint8_t>(buf.data(), *n));
    if (pkt.empty()) continue;
    std::optional<udp::endpoint> client;
    {
      std::lock_guard lk(mu_);
      client = client_;
    }
    if (!client) continue;
    error_code ec;
    co_await relay_->async_send_to(asio::buffer(pkt), *client, asio::redirect_error(asio::use_awaitable, ec));
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = targets_.find(key); it != targets_.end() && it->second == t) targets_.erase(it);
  }
  t->sc->closeAll();
  t->release();
  pumps_.done();
}

void udpAssociation::closeTargets() {
  std::map<std::string, std::shared_ptr<udpTarget>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all = targets_;
  }
  for (auto& [k, t] : all) t->sc->closeAll();
}

Task<void> socksConnect(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec, const socksRequest& req) {
  auto d = co_await s->dialTCP(rec->ctx, rec->cancel, req.host, req.port);
  if (!d) {
    co_await writeReply(*rec->conn, socksErrorCode(d.error()));
    co_return;
  }
  rec->cl->add([c = d->conn] { c->close(); });
  const auto ok = reply(0);
  if (!co_await rec->conn->writeAll(ok)) {
    d->release();
    co_return;
  }
  rec->conn->clearDeadlines();
  co_await relay(rec->conn, d->conn);
  d->release();
}

bool loopbackOrAny(const std::string& host) {
  const auto a = common::parseIP(host);
  return a && (a->is_loopback() || a->is_unspecified());
}

Task<void> socksUDPAssociate(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec, const socksRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) {
    co_await writeReply(*rec->conn, 0x01);
    co_return;
  }
  const auto closeSock = [sock] {
    asio::dispatch(sock->get_executor(), [sock] {
      error_code ignored;
      sock->close(ignored);
    });
  };
  rec->cl->add(closeSock);
  const std::uint16_t port = sock->local_endpoint(ec).port();
  const std::vector<std::uint8_t> ok = {5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                        static_cast<std::uint8_t>(port)};
  if (!co_await rec->conn->writeAll(ok)) co_return;
  rec->conn->clearDeadlines();
  const std::uint16_t expectPort = loopbackOrAny(req.host) && req.port != 0 ? req.port : 0;
  auto assoc = std::make_shared<udpAssociation>(s, rec->ctx, sock, expectPort, ex);
  strandWaitGroup runner(ex);
  runner.add();
  asio::co_spawn(ex, assoc->run(), [&runner](std::exception_ptr) { runner.done(); });
  // The association lives exactly as long as the control connection.
  std::vector<std::uint8_t> sink(512);
  for (;;) {
    auto n = co_await rec->conn->readSome(sink);
    if (!n) break;
  }
  closeSock();
  co_await runner.wait();
  assoc->closeTargets();
  co_await assoc->waitPumps();
}

}  // namespace

Task<std::optional<socksRequest>> readSocksRequest(StreamConn& c) {
  std::uint8_t head[2];
  if (!co_await readFull(c, head) || head[0] != 5) co_return std::nullopt;
  std::vector<std::uint8_t> methods(head[1]);
  if (!co_await readFull(c, methods)) co_return std::nullopt;
  if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
    const std::uint8_t none[2] = {5, 0xFF};
    (void)co_await c.writeAll(none);
    co_return std::nullopt;
  }
  const std::uint8_t chosen[2] = {5, 0x00};
  if (!co_await c.writeAll(chosen)) co_return std::nullopt;
  std::uint8_t req[4];
  if (!co_await readFull(c, req) || req[0] != 5) co_return std::nullopt;
  socksRequest r;
  r.command = req[1];
  std::uint8_t port[2];
  switch (req[3]) {
    case 1: {
      std::uint8_t a[4];
      if (!co_await readFull(c, a) || !co_await readFull(c, port)) co_return std::nullopt;
      r.host = asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
      break;
    }
    case 3: {
      std::uint8_t len[1];
      if (!co_await readFull(c, len)) co_return std::nullopt;
      std::string name(len[0], '\0');
      if (!co_await readFull(c, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())) ||
          !co_await readFull(c, port)) {
        co_return std::nullopt;
      }
      r.host = std::move(name);
      break;
    }
    case 4: {
      std::uint8_t a[16];
      if (!co_await readFull(c, a) || !co_await readFull(c, port)) co_return std::nullopt;
      co_await writeReply(c, 0x08);
      co_return std::nullopt;
    }
    default:
      co_await writeReply(c, 0x08);
      co_return std::nullopt;
  }
  r.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return r;
}

bool isRefused(const common::Error& err) {
  if (common::Is(err, ErrConnectionRefused)) return true;
  for (const common::Error* e = &err; e; e = e->cause()) {
    if (common::toLower(e->message()).find("refused") != std::string::npos) return true;
  }
  return false;
}

std::uint8_t socksErrorCode(const common::Error& err) {
  if (common::Is(err, ErrAddressType)) return 0x08;
  if (common::Is(err, ErrNoTunnel)) return 0x03;
  if (common::Is(err, ErrInvalidName) || common::Is(err, ErrHostNotFound) || common::Is(err, ErrNoIPv4) ||
      common::Is(err, ErrDeadlineExceeded)) {
    return 0x04;
  }
  if (isRefused(err)) return 0x05;
  if (common::Is(err, common::ErrTimeout)) return 0x04;
  return 0x01;
}

std::optional<socksDatagram> parseSocksUDP(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  socksDatagram out;
  std::size_t off = 0;
  if (d[3] == 1) {
    if (d.size() < 10) return std::nullopt;
    out.host = asio::ip::address_v4({d[4], d[5], d[6], d[7]}).to_string();
    off = 8;
  } else if (d[3] == 3) {
    const std::size_t l = d.size() > 4 ? d[4] : 0;
    if (l < 1 || d.size() < l + 7) return std::nullopt;
    out.host.assign(reinterpret_cast<const char*>(d.data() + 5), l);
    off = 5 + l;
  } else {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(d[off] << 8 | d[off + 1]);
  out.payload = d.subspan(off + 2);
  return out;
}

std::vector<std::uint8_t> buildSocksUDP(const std::string& host, std::uint16_t port,
                                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {0, 0, 0};
  if (const auto a = common::parseIPv4(host)) {
    out.push_back(1);
    const auto b = a->to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (host.empty() || host.size() > 255) return {};
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Task<void> serveSOCKS(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec) {
  auto req = co_await readSocksRequest(*rec->conn);
  if (!req) co_return;
  if (req->command == 1) {
    co_await socksConnect(s, rec, *req);
  } else if (req->command == 3) {
    co_await socksUDPAssociate(s, rec, *req);
  } else {
    co_await writeReply(*rec->conn, 0x07);
  }
}

}  // namespace proxy
