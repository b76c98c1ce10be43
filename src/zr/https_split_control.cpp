// src/zr/https_split_control.cpp
#include <fmt/format.h>

#include "common/async.h"
#include "common/crypto.h"
#include "zr/control_channel.h"
#include "zr/control_frame.h"
#include "zr/https_split_conn.h"
#include "zr/server_clock.h"

namespace zr {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Status;
using namespace std::chrono;

namespace {

// Bodies longer than this are not read to the end: they are no control frame anyway.
constexpr std::size_t kControlBodyLimit = 65571;
constexpr std::size_t kMinControlFrame = 51;
// One below kControlBodyLimit: a longer body is cut at 65571 bytes and still fails the size check,
// instead of passing for a whole frame.
constexpr std::size_t kMaxControlFrame = 65570;

// The body up to limit bytes (fewer when it ends first).
asio::awaitable<Result<common::Bytes>> readBodyLimited(HTTPSplitConn& conn, std::size_t limit) {
  // The full limit is allocated up front and shrunk to the received size at the end.
  common::Bytes body(limit);
  std::size_t got = 0;
  while (got < limit) {
    auto n = co_await conn.readBody(std::span<std::uint8_t>(body).subspan(got));
    if (!n) {
      // An early end is no error here; exchange judges the size of what arrived.
      if (common::Is(n.error(), common::ErrEOF)) break;
      co_return std::move(n).error();
    }
    got += *n;
  }
  body.resize(got);
  co_return body;
}

// Sends one sealed request and opens the sealed answer. The time at is absolute, so writing,
// reading the head and reading the body share one limit instead of getting a full one each.
asio::awaitable<Result<ControlResponse>> exchange(HTTPSplitConn& conn, SplitTime at,
                                                  const httpsSplitEndpoint& ep, const std::string& secret,
                                                  const common::Bytes& frame) {
  SplitClock& clock = steadySplitClock();
  // head must live until the write has finished, because conn.write gets only a view of it. The
  // null auth leaves out the X-Sync headers.
  const std::string head = httpsSplitRequest("POST", kHTTPSplitControlPath, ep.host, frame.size(), nullptr);
  auto written = co_await withDeadline(clock, at, conn.write(common::asBytes(head), frame),
                                       "write " + conn.endpoints());
  if (!written) co_return std::move(written).error();
  auto resp = co_await withDeadline(clock, at, conn.readResponse("POST"), "read " + conn.endpoints());
  if (!resp) co_return std::move(resp).error();
  // Everything but a 200 over HTTP/1.x ends the exchange, an interim 1xx response included.
  if (resp->code != 200 || resp->major != 1) {
    co_return common::Errorf("HTTPS Split control rejected: {}", resp->status);
  }
  auto body = co_await withDeadline(clock, at, readBodyLimited(conn, kControlBodyLimit),
                                    "read " + conn.endpoints());
  if (!body) co_return std::move(body).error();
  if (body->size() < kMinControlFrame || body->size() > kMaxControlFrame) {
    co_return common::Errorf("HTTPS Split control frame size {}", body->size());
  }
  // The two bytes after the salt give the big-endian length of the sealed part. It must be longer
  // than the tag alone, and together with the header it must match the body exactly, so neither a
  // short frame nor trailing bytes pass.
  const std::size_t n = common::loadBigEndian16(&(*body)[kControlSaltSize]);
  if (n <= common::Aead::kTagSize || body->size() != n + kControlHeaderSize) {
    co_return Error("HTTPS Split control frame length mismatch");
  }
  const common::ByteView all(*body);
  // The answer is opened with the server-to-client label, while the request was sealed with the
  // client-to-server one. The salt and the sealed part are passed separately, leaving out the
  // length bytes between them.
  auto plain = openAeadFrameParts(secret, kLabelServerToClient, all.first(kControlSaltSize),
                                  all.subspan(kControlHeaderSize));
  if (!plain) co_return std::move(plain).error();
  auto json = decodeAeadResponse(*plain);
  if (!json) co_return std::move(json).error();
  co_return decodeControlResponse(*json);
}

}  // namespace

std::string httpsSplitProof(common::ByteView key, std::string_view method, std::string_view path,
                            std::uint32_t sessionID, std::int64_t timestamp, std::uint64_t sequence) {
  // The session id is padded to eight digits, so 0x1a2b is written as 00001a2b. The X-Sync-Session
  // header uses the same format, and the two must stay alike for a receiver to rebuild this text
  // from the headers.
  const std::string text = fmt::format("zr-https-split-v1\n{}\n{}\n{:08x}\n{}\n{}\n", method, path,
                                       sessionID, timestamp, sequence);
  return common::base64URLEncode(common::hmacSha256(key, common::asBytes(text)));
}

// bodyLength is used only for a POST; for other methods it is ignored and no Content-Length is
// written. A null auth gives a request without X-Sync headers.
std::string httpsSplitRequest(std::string_view method, std::string_view path, std::string_view host,
                              std::size_t bodyLength, const HTTPSplitAuth* auth) {
  std::string out;
  out.reserve(320);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/octet-stream\r\n", method, path, host);
  if (method == "POST") {
    fmt::format_to(it, "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n", bodyLength);
  }
  if (auth) {
    fmt::format_to(it, "X-Sync-Session: {:08x}\r\nX-Sync-Timestamp: {}\r\nX-Sync-Sequence: {}\r\nX-Sync-Proof: {}\r\n",
                   auth->sessionID, auth->timestamp, auth->sequence,
                   httpsSplitProof(auth->key, method, path, auth->sessionID, auth->timestamp, auth->sequence));
  }
  out += "Connection: keep-alive\r\n\r\n";
  return out;
}

asio::awaitable<Result<ControlResponse>> httpsSplitControlAt(SplitTime ctx, httpsSplitEndpoint endpoint,
                                                             std::string secret, ControlRequest req) {
  // The frame is sealed before anything is dialled, as on the other control carriers.
  auto plaintext = encodeAeadRequest(encodeControlRequest(req));
  // A request that cannot be encoded or sealed returns here without costing a connection.
  if (!plaintext) co_return std::move(plaintext).error();
  auto frame = sealAeadFrame(secret, kLabelClientToServer, *plaintext);
  if (!frame) co_return std::move(frame).error();

  auto conn = co_await endpoint.dial(ctx, endpoint.port);
  if (!conn) co_return std::move(conn).error();
  // The ten seconds start after dialling, which is bound by ctx alone. If ctx ends in four
  // seconds, four apply; a zero ctx sets no limit of its own, so the ten stand.
  const SplitTime at = earlierOf(steady_clock::now() + kHTTPSplitControlTimeout, ctx);
  auto resp = co_await exchange(**conn, at, endpoint, secret, *frame);
  (*conn)->close();
  // A failed exchange arrives here as well, so the connection is closed before either outcome is
  // returned.
  co_return resp;
}

asio::awaitable<Result<HTTPSplitControlResult>> httpsSplitControl(SplitTime ctx, Config cfg,
                                                                  ControlRequest req) {
  // The sync is awaited before the request is encoded and sealed. The returned 0 carries no
  // meaning, and no sync result is looked at here.
  co_await common::offload([] {
    serverClockEnsureSynced();
    return 0;
  });
  auto endpoint = co_await resolveHTTPSplitEndpoint(ctx, detail::tlsPort(), cfg);
  if (!endpoint) co_return std::move(endpoint).error();
  // The endpoint is passed as a copy because it is also returned, so that the data pipe can use
  // the same host and pinned address as this exchange.
  auto resp = co_await httpsSplitControlAt(ctx, *endpoint, cfg.Secret, std::move(req));
  if (!resp) co_return std::move(resp).error();
  co_return HTTPSplitControlResult{std::move(*resp), std::move(*endpoint)};
}

}  // namespace zr
