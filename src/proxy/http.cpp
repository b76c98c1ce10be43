// src/proxy/http.cpp
#include "proxy/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "common/text.h"
#include "proxy/errors.h"
#include "proxy/server.h"
#include "proxy/socks.h"
#include "proxy/target.h"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto kNextRequestDeadline = std::chrono::seconds(90);
// Body bytes move in pieces as large as the relay's: every read and write of a tunnelled
// connection is a hop to the stack's thread, so small pieces cost throughput and CPU.
constexpr std::size_t kBodyRead = 65536;
constexpr std::size_t kBodyPiece = 65536;
// Room before a body piece for its chunk line ("<hex>\r\n") and after it for "\r\n", so that
// a re-chunked piece goes out in one write.
constexpr std::size_t kChunkHeadRoom = 18;
constexpr std::size_t kChunkTailRoom = 2;
// How much a head, a chunk line or a trailer may take before it counts as malformed.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
const char* const kProxyOnly = "this is a proxy: only CONNECT and absolute http:// URLs are supported";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<Status> writeText(StreamConn& c, const std::string& s) { co_return co_await c.writeAll(bytesOf(s)); }

Task<void> writeHTTPError(StreamConn& c, int status, std::string_view text) {
  const std::string r = httpErrorReply(status, text);
  (void)co_await c.writeAll(bytesOf(r));
}

std::string chunkHead(std::size_t n) { return fmt::format("{:x}\r\n", n); }

// A body buffer with room for the chunk framing around each piece.
struct bodyBuffer {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kChunkHeadRoom + kBodyPiece + kChunkTailRoom);
  std::span<std::uint8_t> piece() { return {bytes.data() + kChunkHeadRoom, kBodyPiece}; }
};

// One piece of n bytes (read into b.piece()), framed as a chunk when chunked, in one write.
Task<Status> writePiece(StreamConn& c, bodyBuffer& b, std::size_t n, bool chunked) {
  std::uint8_t* start = b.bytes.data() + kChunkHeadRoom;
  std::size_t len = n;
  if (chunked) {
    const std::string head = chunkHead(n);
    start -= head.size();
    std::memcpy(start, head.data(), head.size());
    std::memcpy(b.bytes.data() + kChunkHeadRoom + n, "\r\n", 2);
    len += head.size() + 2;
  }
  co_return co_await c.writeAll(std::span<const std::uint8_t>(start, len));
}

// Every transfer coding of a head, in order, before removeHopHeaders takes them: a body sent
// on re-chunked keeps the codings it was made with ("gzip, chunked").
std::string transferCodings(const http::fields& f) {
  std::string all;
  for (const auto& h : f) {
    if (h.name() != http::field::transfer_encoding) continue;
    if (!all.empty()) all += ", ";
    all += std::string_view(h.value());
  }
  return all;
}

// The framing lines of a forwarded head: the codings as they came, or the length the parser
// read where a Connection header named Content-Length and so removed it.
std::string framingLines(const http::fields& f, bool chunked, const std::string& codings,
                         const boost::optional<std::uint64_t>& length) {
  if (chunked) return "Transfer-Encoding: " + codings + "\r\n";
  if (length && f.find(http::field::content_length) == f.end()) return fmt::format("Content-Length: {}\r\n", *length);
  return {};
}

}  // namespace

template <bool isRequest>
Task<Status> readHead(StreamConn& c, beast::flat_buffer& fb, http::parser<isRequest, http::buffer_body>& p) {
  bool any = fb.size() > 0;
  for (;;) {
    if (fb.size() > 0) {
      error_code ec;
      const std::size_t used = p.put(fb.data(), ec);
      fb.consume(used);
      if (ec && ec != http::error::need_more) co_return common::Error("malformed HTTP: " + ec.message());
      if (p.is_header_done()) co_return Status{};
    }
    if (fb.size() >= kMaxHeadBytes) co_return common::Error("malformed HTTP: header too large");
    auto mb = fb.prepare(4096);
    auto n = co_await c.readSome(std::span(static_cast<std::uint8_t*>(mb.data()), mb.size()));
    if (!n) {
      if (any && common::Is(n.error(), common::ErrEOF)) co_return common::Error("unexpected EOF");
      co_return std::move(n).error();
    }
    fb.commit(*n);
    any = true;
  }
}

template <bool isRequest>
Task<Result<std::size_t>> readBodyPiece(StreamConn& c, beast::flat_buffer& fb,
                                        http::parser<isRequest, http::buffer_body>& p, std::span<std::uint8_t> out) {
  for (;;) {
    if (p.is_done()) co_return std::size_t{0};
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    p.get().body().more = true;
    if (fb.size() > 0) {
      error_code ec;
      const std::size_t used = p.put(fb.data(), ec);
      fb.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return common::Error("malformed HTTP body: " + ec.message());
      const std::size_t got = out.size() - p.get().body().size;
      if (got > 0) co_return got;
      if (p.is_done()) co_return std::size_t{0};
      if (used > 0 && !ec) continue;
    }
    // The parser waits for a whole chunk line or trailer; without a bound an endless one
    // would grow the buffer for ever.
    if (fb.size() >= kMaxHeadBytes) co_return common::Error("malformed HTTP body: chunk line or trailer too long");
    auto mb = fb.prepare(kBodyRead);
    auto n = co_await c.readSome(std::span(static_cast<std::uint8_t*>(mb.data()), mb.size()));
    if (!n) {
      if (common::Is(n.error(), common::ErrEOF)) {
        error_code ec;
        p.put_eof(ec);
        if (ec) co_return common::Error("unexpected EOF");
        const std::size_t got = out.size() - p.get().body().size;
        co_return got;
      }
      co_return std::move(n).error();
    }
    fb.commit(*n);
  }
}

template Task<Status> readHead<true>(StreamConn&, beast::flat_buffer&, requestParser&);
template Task<Status> readHead<false>(StreamConn&, beast::flat_buffer&, responseParser&);
template Task<Result<std::size_t>> readBodyPiece<true>(StreamConn&, beast::flat_buffer&, requestParser&,
                                                    std::span<std::uint8_t>);

void removeHopHeaders(http::fields& h) {
  std::set<std::string> named;
  for (const auto& f : h) {
    if (!beast::iequals(f.name_string(), "Connection")) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      const auto comma = v.find(',');
      const auto name = common::trimSpace(v.substr(0, comma));
      if (!name.empty()) named.insert(common::toLower(name));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  static const char* const kHop[] = {"connection", "keep-alive", "proxy-connection", "te",
                                     "trailer", "transfer-encoding", "upgrade"};
  for (const char* n : kHop) named.insert(n);
  for (auto it = h.begin(); it != h.end();) {
    const std::string lower = common::toLower(it->name_string());
    if (named.contains(lower) || lower.starts_with("proxy-")) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
}

bool expectsContinue(const http::fields& h) {
  for (const auto& f : h) {
    if (beast::iequals(f.name_string(), "Expect") && common::equalFold(common::trimSpace(f.value()), "100-continue")) {
      return true;
    }
  }
  return false;
}

int httpErrorStatus(const common::Error& err) {
  if (common::Is(err, ErrNoTunnel)) return 503;
  if (common::Is(err, ErrAddressType) || common::Is(err, ErrInvalidName)) return 400;
  if (common::Is(err, ErrHostNotFound) || common::Is(err, ErrNoIPv4)) return 502;
  if (common::Is(err, ErrDeadlineExceeded) || common::Is(err, common::ErrTimeout)) return 504;
  return 502;
}

std::string dialErrorText(const common::Error& err) {
  if (common::Is(err, ErrNoTunnel)) return "VPN tunnel is not connected";
  if (common::Is(err, ErrAddressType)) return "only IPv4 addresses and host names are supported";
  if (common::Is(err, ErrInvalidName)) return "invalid host name";
  if (common::Is(err, ErrHostNotFound) || common::Is(err, ErrNoIPv4)) return "host not found";
  if (common::Is(err, ErrDeadlineExceeded) || common::Is(err, common::ErrTimeout)) return "cannot connect to the site";
  if (isRefused(err)) return "connection refused";
  return "cannot connect to the site";
}

std::string httpErrorReply(int status, std::string_view text) {
  const std::string body = std::string(text) + "\n";
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), body.size(), body);
}

// Split by hand rather than by a strict URL grammar: browsers send characters such as
// "[]|^{}" unescaped in queries, and the parser has already refused control characters and
// blanks in the target.
Result<forwardTarget> parseForwardTarget(std::string_view requestTarget) {
  const auto sep = requestTarget.find("://");
  if (sep == std::string_view::npos || !common::equalFold(requestTarget.substr(0, sep), "http")) {
    return common::Error(kProxyOnly);
  }
  std::string_view rest = requestTarget.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':' || authority.starts_with("[]")) return common::Error(kProxyOnly);
  auto hp = splitHostPortDefault(authority, 80);
  if (!hp) return common::Error("bad request target");
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  forwardTarget t;
  t.host = hp->host;
  t.port = hp->port;
  t.hostHeader = std::string(authority);
  if (tail.empty() || tail.front() == '?') t.origin = "/";
  t.origin += tail;
  return t;
}

namespace {

struct forwardSend {
  Ctx done = Context::background();
  Status result;
};

Task<void> sendRequest(std::shared_ptr<forwardSend> st, std::shared_ptr<connRecord> rec,
                       std::shared_ptr<beast::flat_buffer> fb, std::shared_ptr<requestParser> p, StreamPtr up,
                       std::string head) {
  Status r = co_await writeText(*up, head);
  const bool chunked = p->chunked();
  bodyBuffer buf;
  while (r) {
    auto n = co_await readBodyPiece(*rec->conn, *fb, *p, buf.piece());
    if (!n) {
      r = std::move(n).error();
      break;
    }
    if (*n == 0) {
      if (chunked) r = co_await writeText(*up, "0\r\n\r\n");
      break;
    }
    r = co_await writePiece(*up, buf, *n, chunked);
  }
  st->result = r;
  st->done->cancel();
}

// Forwards one plain request; true when the client connection stays open.
Task<bool> httpForward(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec,
                       std::shared_ptr<beast::flat_buffer> fb, std::shared_ptr<requestParser> p) {
  auto& req = p->get();
  auto t = parseForwardTarget(req.target());
  if (!t) {
    co_await writeHTTPError(*rec->conn, 400, t.error().message());
    co_return false;
  }
  const bool clientClose = !req.keep_alive();
  auto fctx = Context::withCancel(rec->ctx);
  auto d = co_await s->dialTCP(fctx, rec->cancel, t->host, t->port);
  if (!d) {
    co_await writeHTTPError(*rec->conn, httpErrorStatus(d.error()), dialErrorText(d.error()));
    fctx->cancel();
    co_return false;
  }
  StreamPtr up = d->conn;
  fctx->afterFunc([up] { up->close(); });
  struct Finish {
    Ctx c;
    StreamPtr up;
    std::function<void()> release;
    ~Finish() {
      up->close();
      c->cancel();
      release();
    }
  } finish{fctx, up, d->release};

  if (expectsContinue(req)) {
    req.erase(http::field::expect);
    if (!co_await writeText(*rec->conn, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
  }
  const std::string codings = transferCodings(req);
  removeHopHeaders(req);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string_view(req.method_string()),
                                 t->origin, t->hostHeader);
  for (const auto& f : req) {
    if (beast::iequals(f.name_string(), "Host")) continue;
    head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  }
  head += framingLines(req, p->chunked(), codings, p->content_length());
  head += "Connection: close\r\n\r\n";
  const bool isHead = req.method() == http::verb::head;

  auto st = std::make_shared<forwardSend>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, sendRequest(st, rec, fb, p, up, std::move(head)), asio::detached);

  beast::flat_buffer ufb;
  std::unique_ptr<responseParser> rp;
  Status got;
  for (;;) {
    rp = std::make_unique<responseParser>();
    rp->header_limit(kMaxHeadBytes);
    rp->body_limit(boost::none);
    if (isHead) rp->skip(true);
    got = co_await readHead(*up, ufb, *rp);
    if (!got) break;
    const unsigned code = rp->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }
  if (!got) {
    up->close();
    rec->conn->setReadDeadline(Clock::now());
    co_await waitFor(st->done, std::nullopt);
    co_await writeHTTPError(*rec->conn, 502, "no response from the site");
    co_return false;
  }
  auto& res = rp->get();
  const unsigned code = res.result_int();
  const bool delimited = isHead || (code >= 100 && code < 200) || code == 204 || code == 304 ||
                         rp->content_length().has_value() || rp->chunked();
  const bool usable = !clientClose && delimited;
  const bool chunked = rp->chunked() && !isHead && code != 204 && code != 304;
  const std::string resCodings = transferCodings(res);
  removeHopHeaders(res);
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\n", code, reason);
  for (const auto& f : res) out += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  out += framingLines(res, chunked, resCodings, isHead ? boost::none : rp->content_length());
  if (!usable) out += "Connection: close\r\n";
  out += "\r\n";
  Status w = co_await writeText(*rec->conn, out);
  if (w && !isHead) {
    bodyBuffer buf;
    for (;;) {
      auto n = co_await readBodyPiece(*up, ufb, *rp, buf.piece());
      if (!n) {
        w = std::move(n).error();
        break;
      }
      if (*n == 0) {
        if (chunked) w = co_await writeText(*rec->conn, "0\r\n\r\n");
        break;
      }
      w = co_await writePiece(*rec->conn, buf, *n, chunked);
      if (!w) break;
    }
  }
  if (st->done->done()) co_return usable && w.ok() && st->result.ok();
  // The client is still uploading.
  up->close();
  rec->conn->close();
  co_await waitFor(st->done, std::nullopt);
  co_return false;
}

Task<void> httpConnect(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec, std::string target) {
  auto hp = splitHostPortDefault(target, 443);
  if (!hp) {
    co_await writeHTTPError(*rec->conn, 400, "bad CONNECT target");
    co_return;
  }
  auto d = co_await s->dialTCP(rec->ctx, rec->cancel, hp->host, hp->port);
  if (!d) {
    co_await writeHTTPError(*rec->conn, httpErrorStatus(d.error()), dialErrorText(d.error()));
    co_return;
  }
  rec->cl->add([c = d->conn] { c->close(); });
  if (!co_await writeText(*rec->conn, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    d->release();
    co_return;
  }
  co_await relay(rec->conn, d->conn);
  d->release();
}

}  // namespace

Task<void> serveHTTP(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec) {
  auto fb = std::make_shared<beast::flat_buffer>();
  for (bool first = true;; first = false) {
    if (!first) rec->conn->setReadDeadline(Clock::now() + kNextRequestDeadline);
    auto p = std::make_shared<requestParser>();
    p->header_limit(kMaxHeadBytes);
    p->body_limit(boost::none);
    auto r = co_await readHead(*rec->conn, *fb, *p);
    if (!r) {
      if (first && !common::Is(r.error(), common::ErrEOF) && !common::Is(r.error(), common::ErrClosed)) {
        co_await writeHTTPError(*rec->conn, 400, "malformed request");
      }
      co_return;
    }
    rec->conn->clearDeadlines();
    if (p->get().method() == http::verb::connect) {
      // Bytes sent right after the request go to the site.
      const auto left = fb->data();
      rec->conn->unread(std::span(static_cast<const std::uint8_t*>(left.data()), left.size()));
      fb->consume(fb->size());
      co_await httpConnect(s, rec, std::string(p->get().target()));
      co_return;
    }
    if (!co_await httpForward(s, rec, fb, p)) co_return;
  }
}

}  // namespace proxy
