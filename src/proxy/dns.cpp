// src/proxy/dns.cpp
#include "proxy/dns.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "common/random.h"
#include "common/text.h"
#include "proxy/errors.h"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

constexpr auto kExchangeTimeout = std::chrono::milliseconds(2500);

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// Reads a possibly compressed name at off; nullopt when it does not parse.
std::optional<std::string> readName(std::span<const std::uint8_t> msg, std::size_t& off) {
  std::string name;
  std::size_t pos = off;
  bool jumped = false;
  for (int hops = 0;;) {
    if (pos >= msg.size()) return std::nullopt;
    const std::uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size() || ++hops > 16) return std::nullopt;
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = static_cast<std::size_t>((len & 0x3F) << 8 | msg[pos + 1]);
      continue;
    }
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) off = pos + 1;
      break;
    }
    if (pos + 1 + len > msg.size()) return std::nullopt;
    name.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    name.push_back('.');
    if (name.size() > 255) return std::nullopt;
    pos += 1 + len;
  }
  return name.empty() ? std::string(".") : name;
}

std::string_view withoutFinalDot(std::string_view s) {
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool cancelLike(const common::Error& e) {
  return common::Is(e, common::ErrCanceled) || common::Is(e, ErrDeadlineExceeded);
}

}  // namespace

std::vector<std::uint8_t> buildAQuery(std::uint16_t id, std::string_view name) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view n = name;
  while (!n.empty()) {
    const auto dot = n.find('.');
    const std::string_view label = n.substr(0, dot);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

Result<Addrs> parseAReply(std::span<const std::uint8_t> reply, std::uint16_t id, std::string_view name) {
  if (reply.size() < 12 || be16(reply, 0) != id) return ErrDNSMismatch;
  const std::uint16_t flags = be16(reply, 2);
  if (!(flags & 0x8000)) return ErrDNSMismatch;
  const std::uint16_t qd = be16(reply, 4);
  const std::uint16_t an = be16(reply, 6);
  if (qd == 0) return ErrDNSMismatch;
  std::size_t off = 12;
  auto qname = readName(reply, off);
  if (!qname || off + 4 > reply.size() || be16(reply, off) != 1) return ErrDNSMismatch;
  if (!common::equalFold(withoutFinalDot(*qname), withoutFinalDot(name))) return ErrDNSMismatch;
  off += 4;
  for (int i = 1; i < qd; ++i) {
    if (!readName(reply, off) || off + 4 > reply.size()) return ErrDNSFailure;
    off += 4;
  }
  const int rcode = flags & 0x0F;
  if (rcode == 3) return ErrHostNotFound;
  if (rcode != 0) return ErrDNSFailure;
  Addrs out;
  for (int i = 0; i < an; ++i) {
    if (!readName(reply, off) || off + 10 > reply.size()) return ErrDNSFailure;
    const std::uint16_t type = be16(reply, off);
    const std::uint16_t cls = be16(reply, off + 2);
    const std::uint16_t len = be16(reply, off + 8);
    off += 10;
    if (off + len > reply.size()) return ErrDNSFailure;
    if (type == 1 && cls == 1) {
      if (len != 4) return ErrDNSFailure;
      out.emplace_back(address_v4::bytes_type{reply[off], reply[off + 1], reply[off + 2], reply[off + 3]});
    }
    off += len;
  }
  if (!out.empty()) return out;
  if (flags & 0x0200) return ErrDNSFailure;  // truncated and empty
  return ErrNoIPv4;
}

Task<Result<Addrs>> exchangeA(Ctx ctx, std::shared_ptr<Tunnel> tunnel, address_v4 server, std::string name) {
  std::uint16_t id = 0;
  (void)common::randomFill(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  const auto query = buildAQuery(id, name);
  auto dialed = co_await tunnel->DialUDP(ctx, server.to_string() + ":53");
  if (!dialed) co_return std::move(dialed).error();
  DatagramPtr conn = *dialed;
  const auto closeID = ctx->afterFunc([conn] { conn->close(); });
  struct Closer {
    Ctx c;
    std::uint64_t id;
    DatagramPtr conn;
    ~Closer() {
      c->stopFunc(id);
      conn->close();
    }
  } closer{ctx, closeID, conn};
  auto deadline = Clock::now() + kExchangeTimeout;
  if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;
  if (auto sent = co_await conn->send(query); !sent) {
    if (ctx->done()) co_return ctx->err();
    co_return std::move(sent).error();
  }
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await conn->receive(buf, deadline);
    if (!n) {
      if (ctx->done()) co_return ctx->err();
      co_return std::move(n).error();
    }
    auto r = parseAReply(std::span<const std::uint8_t>(buf.data(), *n), id, name);
    if (!r && common::Is(r.error(), ErrDNSMismatch)) continue;
    co_return r;
  }
}

Task<Result<Addrs>> queryA(Ctx ctx, std::shared_ptr<Tunnel> tunnel, std::string name) {
  auto servers = tunnel->DNSServers();
  if (servers.empty()) servers.push_back(address_v4({10, 1, 1, 1}));
  common::Error last(ErrDNSFailure);
  for (int round = 0; round < 2; ++round) {
    for (const auto& server : servers) {
      auto r = co_await exchangeA(ctx, tunnel, server, name);
      if (r) co_return r;
      if (common::Is(r.error(), ErrHostNotFound) || common::Is(r.error(), ErrNoIPv4)) co_return r;
      if (ctx->done()) co_return ctx->err();
      last = r.error();
    }
  }
  co_return last;
}

Task<Result<Addrs>> resolver::lookup(Ctx ctx, std::shared_ptr<Tunnel> tunnel, std::string name) {
  for (;;) {
    std::shared_ptr<lookupCall> call;
    bool leader = false;
    {
      std::lock_guard lk(mu_);
      const auto now = now_();
      if (auto it = cache_.find(name); it != cache_.end()) {
        if (it->second.expires > now) co_return Addrs(it->second.addrs);
        cache_.erase(it);
      }
      if (auto it = calls_.find(name); it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<lookupCall>();
        calls_.emplace(name, call);
        leader = true;
      }
    }
    if (leader) {
      auto r = co_await queryA(ctx, tunnel, name);
      {
        std::lock_guard lk(mu_);
        calls_.erase(name);
        if (r) {
          call->ok = true;
          call->addrs = *r;
          storeLocked(name, *r);
        } else {
          call->err = r.error();
        }
      }
      call->done->cancel();
      co_return r;
    }
    const int which = co_await waitFor(call->done, ctx, std::nullopt);
    if (which != 0) co_return ctx->err();
    if (call->ok) co_return Addrs(call->addrs);
    // The leader's own context ended; this caller's is alive, so it asks again.
    if (cancelLike(call->err) && !ctx->done()) continue;
    co_return call->err;
  }
}

void resolver::storeLocked(const std::string& name, const Addrs& addrs) {
  const auto now = now_();
  if (cache_.size() >= kMaxCache && !cache_.contains(name)) {
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
    if (cache_.size() >= kMaxCache) {
      // The oldest entries go first, down to half the bound.
      std::vector<std::pair<Clock::time_point, std::string>> byAge;
      byAge.reserve(cache_.size());
      for (const auto& [k, v] : cache_) byAge.emplace_back(v.stored, k);
      std::sort(byAge.begin(), byAge.end());
      const std::size_t drop = cache_.size() - kMaxCache / 2;
      for (std::size_t i = 0; i < drop; ++i) cache_.erase(byAge[i].second);
    }
  }
  cache_[name] = cachedAddrs{addrs, now + ttl_, now};
}

std::size_t resolver::cacheSize() {
  std::lock_guard lk(mu_);
  return cache_.size();
}

}  // namespace proxy
