// testnode/https_split_node.cpp
// Beast's server-side HTTP parser reads the requests; the answers are written by hand, byte
// for byte as the node sends them.
#include "testnode/https_split_node.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/async.h"
#include "common/net.h"
#include "common/text.h"
#include "testnode/https_proof.h"
#include "testnode/stream_lane.h"

namespace testnode {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Serves one TLS connection as either a session's downlink or its uplink, chosen by the first
// request. HttpsSplitNode::serve does the handshake, parses that request and hands over to
// serveDownlink or Uplink, and both authenticate through HttpsSplitNode::check. The two directions
// meet in the session's Live object: a GET puts its Lane in s.lanes under lanesMu, and POST bodies
// on another connection direct their replies to that lane. Within an uplink, a reader and an
// acknowledger run side by side, joined by a channel that keeps the answers in request order.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// An uplink body holds records of up to 2 MiB each; the client keeps POSTs near 256 KiB.
constexpr std::uint64_t kMaxBody = 8 << 20;
constexpr std::string_view kAck = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
// A 204 has no body in HTTP, so a client that stops at the blank line finds the x in front of the
// next answer. Sent when the session's ackBody setting is on.
constexpr std::string_view kAckWithBody = "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx";
constexpr std::string_view kAckClosing = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Request = http::request<http::vector_body<std::uint8_t>>;

std::string refusal(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(unsigned(status)));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     std::string_view(reason.data(), reason.size()));
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(tcp::socket sock, ssl::context& ctx)
      : tls_(std::move(sock), ctx), deadline_(tls_.get_executor(), [this] {
          boost::system::error_code ignored;
          tls_.lowest_layer().close(ignored);
        }) {
    // The address is read once here because a closed socket can no longer report it, and error
    // texts and log lines still need it afterwards.
    boost::system::error_code ec;
    const auto r = tls_.lowest_layer().remote_endpoint(ec);
    if (!ec) remote_ = common::joinHostPort(r.address().to_string(), r.port());
  }

  ssl::stream<tcp::socket>& tls() { return tls_; }
  void clearDeadline() { deadline_.clear(); }

  asio::awaitable<common::Status> readExactly(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    co_await asio::async_read(tls_, asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "read tls " + remote_);
    co_return common::Status{};
  }
  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    const std::size_t n = co_await tls_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "read tls " + remote_);
    co_return n;
  }
  asio::awaitable<common::Status> write(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    co_await asio::async_write(tls_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "write tls " + remote_);
    co_return common::Status{};
  }
  asio::awaitable<common::Status> write(std::string_view text) {
    co_return co_await write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  asio::awaitable<void> close() override {
    // Closes the TCP socket directly, without a TLS close_notify, so the peer sees the connection
    // end with no TLS goodbye.
    abort();
    co_return;
  }
  void abort() override {
    boost::system::error_code ignored;
    tls_.lowest_layer().close(ignored);
  }
  void setDeadline(std::chrono::steady_clock::time_point at) override { deadline_.set(at); }
  std::string carrier() const override { return "tls"; }
  std::string remote() const override { return remote_; }

 private:
  ssl::stream<tcp::socket> tls_;
  // Declared after tls_ because its constructor takes tls_'s executor and its callback closes
  // tls_'s socket. On expiry that close makes the pending read or write fail.
  common::ConnDeadline deadline_;
  std::string remote_;
};

// Accepts 1 to maxDigits ASCII digits, with no sign or space. The callers' limit of 19 keeps the
// value within 64 bits.
bool decimal(std::string_view t, std::size_t maxDigits) {
  if (t.empty() || t.size() > maxDigits) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void raiseMax(std::atomic<std::uint64_t>& max, std::uint64_t v) {
  std::uint64_t now = max.load();
  // A failed exchange reloads now, so the loop ends once the stored maximum is at least v. If 5 is
  // being raised over 3 and another thread stores 7 first, now becomes 7 and the 7 stays.
  while (now < v && !max.compare_exchange_weak(now, v)) {
  }
}

// The session's downlink lane, if its GET is there.
std::shared_ptr<Lane> downlinkOf(Live& s) {
  std::lock_guard lock(s.lanesMu);
  // The shared_ptr keeps the lane alive for the caller after the lock is released, even if a newer
  // GET replaces it meanwhile.
  return s.lanes.empty() ? nullptr : s.lanes.back();
}

}  // namespace

void selectHttp11(ssl::context& ctx) {
  SSL_CTX_set_alpn_select_cb(
      ctx.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // The offer is a list of names, each behind a length byte. For 2 "h2" 8 "http/1.1", i goes
        // from 0 to 3, where the 8-byte name matches and ends exactly at inlen, 12.
        for (unsigned int i = 0; i < inlen;) {
          const unsigned int n = in[i];
          if (i + 1 + n > inlen) break;
          if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
            return SSL_TLSEXT_ERR_OK;
          }
          i += 1 + n;
        }
        // NOACK lets the handshake go on without a selected protocol, so a client that did not
        // offer http/1.1 is still served.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
}

// Compares the whole Host value, so a port in it must also be in the configured name. An empty
// Host fails even when no name is configured.
bool httpsHostAllowed(std::string_view host, std::string_view expected) {
  if (host.empty()) return false;
  if (!expected.empty()) return common::toLower(host) == common::toLower(expected);
  return !common::isIPLiteral(host);
}

HttpsSplitNode::HttpsSplitNode(DataSessions& sessions, std::shared_ptr<ssl::context> tls, Options options)
    : sessions_(sessions), tls_(std::move(tls)), opts_(std::move(options)) {}

void HttpsSplitNode::log(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

// Runs the cheap format checks first, then the session lookup, the proof, the carrier claim and
// the sequence. A refusal for a wrong proof or sequence still returns the session, so that the
// caller can count it in requestsRejected; the other refusals return null.
HttpsSplitNode::Checked HttpsSplitNode::check(const SyncHeaders& h, std::string_view method, std::string_view path,
                                              std::uint64_t sequence) const {
  if (!httpsHostAllowed(h.host, opts_.host)) return {nullptr, 400, "a Host that is not the node's"};
  if (h.session.size() != 8 || h.session.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return {nullptr, 400, "no session id of 8 lower-case hex digits"};
  if (!decimal(h.timestamp, 19) || !decimal(h.sequence, 19) || h.proof.empty())
    return {nullptr, 400, "X-Sync headers missing"};
  std::uint32_t sid = 0;
  // Each digit shifts in 4 bits: "0000001f" gives 1 * 16 + 15 = 31. The digit check above makes
  // the letter arithmetic valid.
  for (char c : h.session) sid = (sid << 4) | std::uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
  Live* s = sessions_.find(sid);
  if (!s) return {nullptr, 403, "no such session"};
  if (!sameProof(h.proof, httpsSplitProof(s->cfg.key, method, path, h.session, h.timestamp, h.sequence)))
    return {s, 403, "a proof that does not match"};
  // Only a proven request may tie the session to streams.
  if (!s->claim(CarrierFamily::Stream)) return {nullptr, 403, "a session reached over UDP"};
  // Compared as text, so "01" does not pass for 1. The proof covers the same text as it was
  // received.
  if (h.sequence != std::to_string(sequence))
    return {s, 403, fmt::format("sequence {}, expected {}", h.sequence, sequence)};
  return {s, 0, ""};
}

namespace {

// The views point into req, which must stay unchanged while they are used. A missing header gives
// an empty view, which check refuses with 400.
HttpsSplitNode::SyncHeaders syncHeaders(const Request& req) {
  auto field = [&req](std::string_view name) {
    const auto v = req[beast::string_view(name.data(), name.size())];
    return std::string_view(v.data(), v.size());
  };
  return {field("Host"), field("X-Sync-Session"), field("X-Sync-Timestamp"), field("X-Sync-Sequence"),
          field("X-Sync-Proof")};
}

// The client sends nothing more on a downlink; reading notices the connection's end.
asio::awaitable<void> watchEnd(TlsStream& stream, Lane& lane) {
  std::array<std::uint8_t, 512> sink{};
  // Discards whatever arrives until a read fails. Closing the lane and the socket then keeps the
  // write loop, awaited alongside, from holding on to a dead connection.
  while (co_await stream.readSome(sink)) {
  }
  lane.close();
  stream.abort();
}

// The downlink: the GET's answer stays open, and the session's frames go down its body.
asio::awaitable<void> serveDownlink(HttpsSplitNode& node, TlsStream& stream, const Request& req) {
  const std::string who = fmt::format("https downlink {}", stream.remote());
  const auto checked = node.check(syncHeaders(req), "GET", kHttpsChangesPath, 1);
  if (checked.status != 0) {
    if (checked.s) ++checked.s->requestsRejected;
    node.log(fmt::format("{}: {}: {}", who, checked.status, checked.why));
    co_await stream.write(refusal(checked.status));
    co_return;
  }
  Live& s = *checked.s;
  // One copy of the settings serves both the lane's framing and the response head, so they agree
  // even if the settings change in between.
  const HttpsSettings https = s.httpsNow();
  auto lane = std::make_shared<Lane>(co_await asio::this_coro::executor, s.cfg.replies.streamWrites,
                                     https.chunked ? Lane::Body::Chunked : Lane::Body::Plain);
  std::vector<std::shared_ptr<Lane>> replaced;
  {
    // One downlink per session: a newer GET takes over.
    std::lock_guard lock(s.lanesMu);
    // Taking the old lanes out and adding the new one under one lock means an uplink looking for
    // the downlink finds the old or the new lane, not a gap.
    replaced.swap(s.lanes);
    s.lanes.push_back(lane);
    ++s.lanesAccepted;
  }
  // Done after lanesMu is released, so kill does not run under the lock that downlinkOf needs.
  for (const auto& old : replaced) old->kill();
  lane->setCut([&stream] { stream.abort(); });
  node.sessions().changed();
  node.log(fmt::format("{}: session {:08x} ({})", who, s.cfg.id, https.chunked ? "chunked" : "until close"));

  const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                           (https.chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + "\r\n";
  std::string why = "closed";
  if (auto st = co_await stream.write(head); st) {
    // The && waits for both loops, so neither still uses stream or lane when the cleanup below
    // starts.
    co_await (watchEnd(stream, *lane) && lane->writeLoop(stream));
  } else {
    why = st.error().message();
  }
  lane->close();
  // The callback refers to stream, which belongs to serve's frame, while other holders of the
  // shared lane may keep it longer.
  lane->setCut(nullptr);
  {
    std::lock_guard lock(s.lanesMu);
    // Removes this lane by identity. If a newer GET has already swapped it out, nothing matches
    // and the newer lane stays.
    std::erase(s.lanes, lane);
  }
  node.sessions().changed();
  node.log(fmt::format("{}: session {:08x} ended: {}", who, s.cfg.id, why));
}

// The uplink: the reader handles each POST's frames and hands an answer to the
// acknowledger, which writes the answers in the order the POSTs came.
class Uplink {
 public:
  // The channel buffers 1024 answers; beyond that the reader waits in async_send until the
  // acknowledger catches up.
  Uplink(HttpsSplitNode& node, TlsStream& stream, asio::any_io_executor ex)
      : node_(node), stream_(stream), answers_(ex, 1024), who_(fmt::format("https uplink {}", stream.remote())) {}

  asio::awaitable<void> run(beast::flat_buffer& buf, Request first) {
    // Each loop makes the other end: the reader finishes by queueing a refusal or kAnswerEnd, and
    // the acknowledger finishes by closing the channel and the socket.
    co_await (readLoop(buf, std::move(first)) && ackLoop());
    if (s_) node_.log(fmt::format("{}: session {:08x} ended: {}", who_, s_->cfg.id, why_));
  }

 private:
  // Other values in the channel are HTTP statuses such as 400 or 403, so 0 and -1 cannot be
  // mistaken for one.
  static constexpr int kAnswerAck = 0, kAnswerEnd = -1;

  asio::awaitable<void> readLoop(beast::flat_buffer& buf, Request req);
  asio::awaitable<void> ackLoop();
  // The status of a refusal, or 0 once every frame of the body is handled.
  int handleBody(std::vector<std::uint8_t>& body);

  HttpsSplitNode& node_;
  TlsStream& stream_;
  asio::experimental::channel<void(boost::system::error_code, int)> answers_;
  std::string who_;
  std::string why_ = "closed";
  Live* s_ = nullptr;
  std::optional<common::Aead> aead_;  // this connection's
  LaneSink sink_;
  std::uint64_t received_ = 0, acknowledged_ = 0;  // on the connection's strand
};

// Walks the body as 4-byte lengths, each followed by that many bytes. Frames of 100 and 60 bytes
// make a body of 168, with off going 0, 104, 168. Frames are handled as they are reached, so those
// ahead of a malformed one have already taken effect when 400 is returned.
int Uplink::handleBody(std::vector<std::uint8_t>& body) {
  if (body.empty()) return 400;
  auto lane = downlinkOf(*s_);
  // sink_ gets a raw pointer, so the local shared_ptr must hold the lane for the whole loop. The
  // target is set anew for each body because the downlink may have changed.
  sink_.target(lane.get(), &*aead_, true);
  for (std::size_t off = 0; off < body.size();) {
    if (body.size() - off < 4) return 400;
    const std::size_t len = get32(body.data() + off);
    // The check above guarantees 4 bytes remain, so the subtraction cannot wrap. A length reaching
    // past the body is refused before a span is made over it.
    if (len == 0 || len > kMaxStreamFrame || len > body.size() - off - 4) return 400;
    std::span<std::uint8_t> plain;
    switch (openClientFrame(*s_, *aead_, std::span(body.data() + off + 4, len), plain)) {
      case FrameVerdict::Handled:
        node_.sessions().handlePlaintext(*s_, plain, sink_);
        break;
      case FrameVerdict::Skipped:
        break;
      case FrameVerdict::Foreign:
      case FrameVerdict::Rejected:
        return 400;
    }
    off += 4 + len;
  }
  return 0;
}

asio::awaitable<void> Uplink::readLoop(beast::flat_buffer& buf, Request req) {
  // Counts requests on this connection from 1 and advances after an accepted POST, so each request
  // must carry exactly the next number.
  for (std::uint64_t sequence = 1;; ++sequence) {
    const auto checked = node_.check(syncHeaders(req), "POST", kHttpsUpdatesPath, sequence);
    int refuse = checked.status;
    if (refuse == 0 && s_ && checked.s != s_) refuse = 403;  // one uplink, one session
    if (refuse == 0 && !s_) {
      s_ = checked.s;
      const auto& cfg = s_->cfg;
      // The first accepted request fixes the session and its cipher for this connection. AES-128
      // takes the first 16 bytes of the key, ChaCha20 the first 32.
      auto aead = common::Aead::create(cfg.aes128 ? common::AeadKind::Aes128Gcm : common::AeadKind::ChaCha20Poly1305,
                                       common::ByteView(cfg.key).first(cfg.aes128 ? 16 : 32));
      if (!aead) break;
      aead_.emplace(std::move(*aead));
      node_.log(fmt::format("{}: session {:08x}", who_, s_->cfg.id));
    }
    if (refuse == 0 && (refuse = handleBody(req.body())) != 0) why_ = "a body that is not whole stream frames of the session";
    if (refuse != 0) {
      if (checked.status != 0) why_ = checked.why;
      if (checked.s) ++checked.s->requestsRejected;
      // The refusal goes through the channel rather than straight to the stream, so the 204s owed
      // to earlier POSTs are written before it.
      co_await answers_.async_send(boost::system::error_code{}, refuse, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    ++received_;
    ++s_->postsReceived;
    // Counts this POST too: with 5 received and 2 acknowledged, 3 are outstanding.
    raiseMax(s_->maxUnacknowledged, received_ - acknowledged_);
    node_.sessions().changed();
    auto [ec] =
        co_await answers_.async_send(boost::system::error_code{}, kAnswerAck, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the acknowledger has ended
    // Any wait here delays the next read, so a client that pipelines faster than its downlink
    // drains is held back by TCP.
    if (auto lane = downlinkOf(*s_)) co_await lane->roomLeft();

    // A Beast parser reads a single message, hence a new one per request. buf carries over because
    // it may already hold the start of the next pipelined POST.
    http::request_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(kMaxBody);
    boost::system::error_code rec;
    co_await http::async_read(stream_.tls(), buf, parser, asio::redirect_error(asio::use_awaitable, rec));
    if (rec) {
      if (rec != http::error::end_of_stream && rec != asio::error::eof) why_ = rec.message();
      break;
    }
    req = parser.release();
  }
  // Queued behind the earlier answers, so the acknowledger still works through those before it
  // closes the connection.
  co_await answers_.async_send(boost::system::error_code{}, kAnswerEnd, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Uplink::ackLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, what] = co_await answers_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || what == kAnswerEnd) break;
    if (what != kAnswerAck) {
      co_await stream_.write(refusal(what));
      break;
    }
    // Read again for each answer, so a changed setting applies in mid-connection. s_ is set by
    // now, because the reader sends kAnswerAck after binding the session.
    const HttpsSettings h = s_->httpsNow();
    if (h.silentAcks) continue;  // received, and never acknowledged
    if (h.ackDelay.count() > 0) {
      // The delays add up, as answers are handled one by one: three queued POSTs with a 100 ms
      // delay are answered after about 100, 200 and 300 ms.
      timer.expires_after(h.ackDelay);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const std::string_view answer = h.ackClose ? kAckClosing : h.ackBody ? kAckWithBody : kAck;
    if (auto st = co_await stream_.write(answer); !st) {
      why_ = st.error().message();
      break;
    }
    ++acknowledged_;
    ++s_->postsAcknowledged;
    node_.sessions().changed();
    if (h.ackClose) {
      why_ = "closed after a 204 with Connection: close";
      break;
    }
  }
  // The reader may be waiting to send on the channel or to read from the socket. Closing both ends
  // either wait, which lets run finish.
  answers_.close();
  stream_.abort();
}

}  // namespace

asio::awaitable<void> HttpsSplitNode::serve(tcp::socket sock) {
  TlsStream stream(std::move(sock), *tls_);
  // The deadline covers the handshake and the whole first request. It is cleared after that, since
  // both directions may then stay idle for long.
  stream.setDeadline(common::Clock::now() + kHandshakeTimeout);
  boost::system::error_code ec;
  co_await stream.tls().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(kMaxBody);
  co_await http::async_read(stream.tls(), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // end_of_stream means the client closed without starting a request, so nobody is owed an
    // answer. Other failures, such as a body over kMaxBody, get 400.
    if (ec != http::error::end_of_stream) co_await stream.write(refusal(400));
    co_return;
  }
  stream.clearDeadline();
  Request req = parser.release();
  const std::string_view target(req.target().data(), req.target().size());
  if (req.method() == http::verb::get && target == kHttpsChangesPath) {
    co_await serveDownlink(*this, stream, req);
  } else if (req.method() == http::verb::post && target == kHttpsUpdatesPath) {
    auto up = std::make_unique<Uplink>(*this, stream, co_await asio::this_coro::executor);
    co_await up->run(buf, std::move(req));
  } else {
    log(fmt::format("https {}: {} {}: 404", stream.remote(), std::string_view(req.method_string()), target));
    co_await stream.write(refusal(404));
  }
  stream.abort();
}

}  // namespace testnode
