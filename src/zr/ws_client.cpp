// src/zr/ws_client.cpp
#include "zr/ws_client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/async.h"
#include "common/crypto.h"
#include "common/net.h"
#include "common/random.h"
#include "common/system_roots.h"
#include "common/text.h"

namespace zr {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One write at a time on the connection: a pong from the reader must not split a frame.
using WriteLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct WsConn::Impl {
  // A passing read deadline cancels only the pending read, a write deadline only the
  // pending write, as with the deadlines of a socket: cancelling the whole socket would
  // also break off a frame another task is writing, or a read another task is waiting on.
  Impl(asio::any_io_executor ex, ssl::context ctxIn)
      : ctx(std::move(ctxIn)),
        stream(ex, ctx),
        readDeadline(ex, [this] { readCancel.emit(asio::cancellation_type::terminal); }),
        writeDeadline(ex, [this] { writeCancel.emit(asio::cancellation_type::terminal); }),
        writeLock(ex, 1),
        rbuf(kWSReaderSize) {}

  ssl::context ctx;
  ssl::stream<tcp::socket> stream;
  asio::cancellation_signal readCancel;
  asio::cancellation_signal writeCancel;
  common::ConnDeadline readDeadline;
  common::ConnDeadline writeDeadline;
  // The deadlines as set (zero: none), so that one already in the past counts before its
  // timer has run.
  common::Clock::time_point readAt{};
  common::Clock::time_point writeAt{};
  WriteLock writeLock;
  bool closed = false;
  bool closing = false;  // closeWithin: reads are over, the close frame is on its way
  // The first failure of a frame write: the frame may be cut off, so no later frame can
  // follow it on the stream.
  std::optional<Error> writeErr;

  // The buffered reader: bytes [rpos, rend) of rbuf are read but not consumed.
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::size_t rend = 0;

  // The data frame being handed out.
  std::uint64_t pending = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t maskPos = 0;
  bool eof = false;

  std::size_t buffered() const { return rend - rpos; }

  static bool passed(const common::ConnDeadline& d, common::Clock::time_point at) {
    return d.expired() || (at != common::Clock::time_point{} && common::Clock::now() >= at);
  }
  bool readExpired() const { return passed(readDeadline, readAt); }
  bool writeExpired() const { return passed(writeDeadline, writeAt); }

  static Error closedError(std::string_view op) {
    return Error(common::ErrClosed, fmt::format("{}: use of closed network connection", op));
  }
  // The error of a failed read or write: a timeout when its deadline passed, ErrClosed
  // after Close, otherwise the socket's error.
  Error opError(const boost::system::error_code& ec, const common::ConnDeadline& d,
                std::string_view op) const {
    if ((closed || closing) && !d.expired()) return closedError(op);
    return common::ioError(ec, &d, op);
  }

  // Reads more from the connection; at least one byte unless it fails.
  asio::awaitable<Status> fillSome(std::string_view op) {
    if (closed || closing) co_return closedError(op);
    if (readExpired()) co_return Error(common::ErrTimeout, fmt::format("{}: i/o timeout", op));
    if (rpos == rend) {
      rpos = rend = 0;
    } else if (rend == rbuf.size()) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(rbuf.data() + rend, rbuf.size() - rend),
        asio::bind_cancellation_slot(readCancel.slot(),
                                     asio::redirect_error(asio::use_awaitable, ec)));
    rend += n;
    if (n > 0) co_return Status{};
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    co_return opError(ec, readDeadline, op);
  }

  asio::awaitable<Status> fill(std::size_t n, std::string_view op) {
    while (buffered() < n) {
      if (auto st = co_await fillSome(op); !st) co_return st;
    }
    co_return Status{};
  }

  // Copies n bytes (whole) out of the reader into out, reading as needed.
  asio::awaitable<Status> take(std::uint8_t* out, std::size_t n, std::string_view op) {
    while (n > 0) {
      if (buffered() == 0) {
        if (auto st = co_await fillSome(op); !st) co_return st;
      }
      const std::size_t k = std::min(n, buffered());
      if (out) {
        std::memcpy(out, rbuf.data() + rpos, k);
        out += k;
      }
      rpos += k;
      n -= k;
    }
    co_return Status{};
  }

  asio::awaitable<Status> writeFrame(std::uint8_t opcode, common::ByteView payload) {
    common::Bytes frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    if (payload.size() <= 125) {
      frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      frame.push_back(0x80 | 126);
      frame.resize(frame.size() + 2);
      common::storeBigEndian16(&frame[frame.size() - 2], static_cast<std::uint16_t>(payload.size()));
    } else {
      frame.push_back(0x80 | 127);
      frame.resize(frame.size() + 8);
      common::storeBigEndian64(&frame[frame.size() - 8], payload.size());
    }
    std::array<std::uint8_t, 4> key{};
    if (auto st = common::randomFill(key); !st) co_return st;
    frame.insert(frame.end(), key.begin(), key.end());
    const std::size_t start = frame.size();
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] ^= key[i & 3];

    boost::system::error_code ec;
    co_await writeLock.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, nullptr, "ws write");
    struct Unlock {
      WriteLock& lock;
      ~Unlock() { lock.try_receive([](auto...) {}); }
    } unlock{writeLock};
    if (closed) co_return closedError("ws write");
    if (writeErr) co_return *writeErr;
    if (writeExpired()) co_return Error(common::ErrTimeout, "ws write: i/o timeout");
    co_await asio::async_write(
        stream, asio::buffer(frame),
        asio::bind_cancellation_slot(writeCancel.slot(),
                                     asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) {
      writeErr = opError(ec, writeDeadline, "ws write");
      co_return *writeErr;
    }
    co_return Status{};
  }

  // Reads frame headers until a data frame with payload is pending, answering pings.
  // Nothing of a header is consumed before all of it has arrived, nor anything of a
  // control frame that fits the reader before all of that frame has, so a read that
  // times out in between can be repeated.
  asio::awaitable<Status> nextDataFrame() {
    while (pending == 0) {
      if (eof) co_return Status(common::ErrEOF);
      if (auto st = co_await fill(2, "ws read"); !st) co_return st;
      const std::uint8_t b0 = rbuf[rpos], b1 = rbuf[rpos + 1];
      const std::uint8_t opcode = b0 & 0x0F;
      const std::size_t extLen = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
      const bool isMasked = (b1 & 0x80) != 0;
      const std::size_t headLen = 2 + extLen + (isMasked ? 4 : 0);
      if (auto st = co_await fill(2 + extLen, "ws read"); !st) co_return st;
      std::uint64_t len = b1 & 0x7F;
      if (extLen == 2) len = common::loadBigEndian16(&rbuf[rpos + 2]);
      if (extLen == 8) len = common::loadBigEndian64(&rbuf[rpos + 2]);
      if (len > kWSMaxFrame) co_return common::Errorf("ws frame too large: {}", len);
      // Control frames (opcodes 8-15) are short and whole (RFC 6455, 5.5), so a peer
      // cannot make the reader hold megabytes for a ping.
      if (opcode >= kClose) {
        if (len > kWSMaxControlPayload) {
          co_return Error(ErrWSProtocol, fmt::format("ws protocol error: control frame too large: {}", len));
        }
        if ((b0 & 0x80) == 0) co_return Error(ErrWSProtocol, "ws protocol error: fragmented control frame");
      }
      const bool data = opcode == kCont || opcode == kText || opcode == kBinary;
      const bool whole = !data && headLen + len <= rbuf.size();
      if (auto st = co_await fill(whole ? headLen + len : headLen, "ws read"); !st) co_return st;

      masked = isMasked;
      maskPos = 0;
      if (masked) std::memcpy(mask.data(), &rbuf[rpos + 2 + extLen], 4);
      rpos += headLen;
      switch (opcode) {
        case kCont:
        case kText:
        case kBinary:
          pending = len;  // an empty payload delivers nothing and the loop goes on
          break;
        case kClose:
          if (auto st = co_await take(nullptr, len, "ws read"); !st) co_return st;
          eof = true;
          co_return Status(common::ErrEOF);
        case kPing: {
          common::Bytes payload(len);
          if (auto st = co_await take(payload.data(), len, "ws read"); !st) co_return st;
          unmask(payload.data(), payload.size());
          if (auto st = co_await writeFrame(kPong, payload); !st) co_return st;
          break;
        }
        default:
          if (auto st = co_await take(nullptr, len, "ws read"); !st) co_return st;
      }
    }
    co_return Status{};
  }

  void unmask(std::uint8_t* p, std::size_t n) {
    if (!masked) return;
    for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[(maskPos + i) & 3];
    maskPos += n;
  }
};

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

asio::awaitable<Result<std::size_t>> WsConn::read(std::span<std::uint8_t> buf) {
  Impl& c = *impl_;
  if (buf.empty()) co_return std::size_t{0};
  if (auto st = co_await c.nextDataFrame(); !st) co_return std::move(st).error();
  if (c.buffered() == 0) {
    if (auto st = co_await c.fillSome("ws read"); !st) co_return std::move(st).error();
  }
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>({buf.size(), c.pending, c.buffered()}));
  std::memcpy(buf.data(), c.rbuf.data() + c.rpos, n);
  c.unmask(buf.data(), n);
  c.rpos += n;
  c.pending -= n;
  co_return n;
}

asio::awaitable<Status> WsConn::readFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read(buf.subspan(got));
    if (!n) {
      // A stream that ends inside the wanted bytes ended unexpectedly.
      if (got > 0 && common::Is(n.error(), common::ErrEOF)) co_return Error("unexpected EOF");
      co_return std::move(n).error();
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Status> WsConn::write(common::ByteView data) {
  co_return co_await impl_->writeFrame(kBinary, data);
}

asio::awaitable<void> WsConn::close() {
  Impl& c = *impl_;
  if (c.closed) co_return;
  (void)co_await c.writeFrame(kClose, {});
  // Pending reads and writes end with ErrClosed.
  c.closed = true;
  boost::system::error_code ignored;
  c.stream.lowest_layer().close(ignored);
}

void WsConn::abort() {
  Impl& c = *impl_;
  c.closed = true;
  boost::system::error_code ignored;
  c.stream.lowest_layer().close(ignored);
}

void WsConn::closeWithin(std::shared_ptr<WsConn> self, std::chrono::steady_clock::duration within) {
  Impl& c = *self->impl_;
  if (c.closed || c.closing) return;
  self->setWriteDeadline(std::chrono::steady_clock::now() + within);
  // From here on the deadlines stay as they are: a caller clearing its own must not take
  // away the bound of the close.
  c.closing = true;
  c.readCancel.emit(asio::cancellation_type::terminal);
  const auto ex = c.stream.get_executor();
  asio::co_spawn(ex, [](std::shared_ptr<WsConn> conn) -> asio::awaitable<void> { co_await conn->close(); }(std::move(self)),
                 asio::detached);
}

void WsConn::setDeadline(std::chrono::steady_clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void WsConn::setReadDeadline(std::chrono::steady_clock::time_point t) {
  if (impl_->closing) return;
  impl_->readAt = t;
  if (t == std::chrono::steady_clock::time_point{}) impl_->readDeadline.clear();
  else impl_->readDeadline.set(t);
}
void WsConn::setWriteDeadline(std::chrono::steady_clock::time_point t) {
  if (impl_->closing) return;
  impl_->writeAt = t;
  if (t == std::chrono::steady_clock::time_point{}) impl_->writeDeadline.clear();
  else impl_->writeDeadline.set(t);
}

std::string WsConn::localAddr() const {
  boost::system::error_code ec;
  const auto ep = impl_->stream.lowest_layer().local_endpoint(ec);
  return ec ? std::string() : common::joinHostPort(ep.address().to_string(), ep.port());
}
std::string WsConn::remoteAddr() const {
  boost::system::error_code ec;
  const auto ep = impl_->stream.lowest_layer().remote_endpoint(ec);
  return ec ? std::string() : common::joinHostPort(ep.address().to_string(), ep.port());
}

std::unique_ptr<WsConn> wsConnOverBytes(asio::any_io_executor ex, common::ByteView received) {
  auto impl = std::make_unique<WsConn::Impl>(std::move(ex), ssl::context(ssl::context::tls_client));
  impl->rend = std::min(received.size(), impl->rbuf.size());
  std::copy_n(received.begin(), impl->rend, impl->rbuf.begin());
  return std::make_unique<WsConn>(std::move(impl));
}

std::string wsAcceptKey(std::string_view key) {
  std::string joined(key);
  joined += kGUID;
  const auto digest = common::sha1(common::asBytes(joined));
  return common::base64Encode(digest);
}

std::string wsHostFromConfig(std::string_view text) {
  std::string_view s = common::trimSpace(text);
  // A bare IPv6 literal has several colons and no brackets: it carries no port to drop.
  const bool bareIPv6 = s.find('[') == std::string_view::npos &&
                        std::count(s.begin(), s.end(), ':') > 1;
  if (!bareIPv6) {
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos && colon != 0 &&
        s.find(']', colon) == std::string_view::npos) {
      s = s.substr(0, colon);
    }
  }
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

namespace {

struct UpgradeResponse {
  int code = 0;
  std::string status;  // "101 Switching Protocols"
  std::string accept;
};

// Parses the status line and headers of an HTTP/1.x response.
Result<UpgradeResponse> parseUpgradeResponse(std::string_view head) {
  UpgradeResponse r;
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return common::Errorf("malformed HTTP response {}", common::quote(line));
  }
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' ')) {
    return common::Errorf("malformed HTTP status code {}", common::quote(code));
  }
  r.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.status = std::string(line.substr(9));
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view h = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) {
      return common::Errorf("malformed MIME header line: {}", h);
    }
    if (common::equalFold(common::trimSpace(h.substr(0, colon)), "Sec-WebSocket-Accept") &&
        r.accept.empty()) {
      r.accept = std::string(common::trimSpace(h.substr(colon + 1)));
    }
  }
  return r;
}

ssl::context makeClientContext() {
  ssl::context ctx(ssl::context::tls_client);
  common::useSystemRoots(ctx.native_handle());
  ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsConn>>> dialWS(std::string serverName,
                                                        std::string dialHost, std::string path,
                                                        std::chrono::steady_clock::duration timeout,
                                                        std::uint16_t port) {
  // The names are checked before anything is dialled. An empty one would make OpenSSL
  // skip the name check and take any certificate the roots vouch for, and so would a
  // name it refuses to take (an embedded NUL, say) if the refusal went unnoticed.
  if (common::trimSpace(serverName).empty()) co_return Error("ws tls: empty server name");
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<WsConn::Impl>(ex, makeClientContext());
  WsConn::Impl& c = *impl;
  SSL* sslh = c.stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(sslh);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = common::isIPLiteral(serverName)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1
                         : SSL_set_tlsext_host_name(sslh, serverName.c_str()) == 1 &&
                               X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) == 1;
  if (!named) co_return common::Errorf("ws tls: invalid server name {}", common::quote(serverName));

  const std::string host = common::trimSpace(dialHost).empty() ? serverName : dialHost;
  auto sock = co_await common::dialTCP(std::string(common::trimSpace(host)), port, timeout);
  if (!sock) co_return std::move(sock).error();
  // Small messages, often two in a row (a data frame's length, then the frame): without
  // this the second waits for the peer's delayed acknowledgement of the first.
  boost::system::error_code noDelayErr;
  sock->set_option(asio::ip::tcp::no_delay(true), noDelayErr);
  c.stream.next_layer() = std::move(*sock);
  auto conn = std::make_unique<WsConn>(std::move(impl));

  conn->setDeadline(std::chrono::steady_clock::now() + timeout);
  // The handshake both reads and writes; the read deadline (the same time) breaks it off.
  boost::system::error_code ec;
  co_await c.stream.async_handshake(
      ssl::stream_base::client,
      asio::bind_cancellation_slot(c.readCancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (ec) {
    // Say why the certificate was refused: untrusted, expired, or for another name.
    const long verify = SSL_get_verify_result(sslh);
    auto err = verify != X509_V_OK && ec.category() == asio::error::get_ssl_category()
                   ? common::Errorf("handshake: certificate verify failed: {}",
                                    X509_verify_cert_error_string(verify))
                   : c.opError(ec, c.readDeadline, "handshake");
    // No close frame: there is no TLS session to carry it.
    boost::system::error_code ignored;
    c.stream.lowest_layer().close(ignored);
    co_return common::Wrap(std::move(err), "ws tls: {}");
  }

  std::array<std::uint8_t, 16> nonce{};
  if (auto st = common::randomFill(nonce); !st) co_return std::move(st).error();
  const std::string key = common::base64Encode(nonce);
  const std::string request = "GET " + path + " HTTP/1.1\r\n" + "Host: " + serverName + "\r\n" +
                              "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                              "Sec-WebSocket-Key: " + key + "\r\n" +
                              "Sec-WebSocket-Version: 13\r\n" + "User-Agent: " +
                              std::string(kUserAgent) + "\r\n" + "Accept: */*\r\n\r\n";
  co_await asio::async_write(
      c.stream, asio::buffer(request),
      asio::bind_cancellation_slot(c.writeCancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (ec) {
    auto err = c.opError(ec, c.writeDeadline, "write");
    boost::system::error_code ignored;
    c.stream.lowest_layer().close(ignored);
    co_return common::Wrap(std::move(err), "ws upgrade: {}");
  }

  // Read the response head through the same buffered reader the frames will use.
  std::size_t headEnd = std::string_view::npos;
  while (true) {
    const std::string_view seen(reinterpret_cast<const char*>(c.rbuf.data()), c.rend);
    headEnd = seen.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) break;
    if (c.rend == c.rbuf.size()) {
      boost::system::error_code ignored;
      c.stream.lowest_layer().close(ignored);
      co_return common::Error("ws upgrade: response header too large");
    }
    if (auto st = co_await c.fillSome("read"); !st) {
      boost::system::error_code ignored;
      c.stream.lowest_layer().close(ignored);
      auto err = std::move(st).error();
      if (common::Is(err, common::ErrEOF)) err = common::Error("unexpected EOF");
      co_return common::Wrap(std::move(err), "ws upgrade: {}");
    }
  }
  auto resp = parseUpgradeResponse(
      std::string_view(reinterpret_cast<const char*>(c.rbuf.data()), headEnd + 4));
  c.rpos = headEnd + 4;
  auto fail = [&](Error err) {
    boost::system::error_code ignored;
    c.stream.lowest_layer().close(ignored);
    return err;
  };
  if (!resp) co_return fail(common::Wrap(std::move(resp).error(), "ws upgrade: {}"));
  if (resp->code != 101) co_return fail(common::Errorf("ws upgrade отклонён: {}", resp->status));
  if (resp->accept != wsAcceptKey(key)) {
    co_return fail(common::Error("ws upgrade: неверный Sec-WebSocket-Accept"));
  }
  conn->setDeadline({});
  co_return std::move(conn);
}

}  // namespace zr
