// src/zr/https_split_conn.cpp
#include "zr/https_split_conn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/async.h"
#include "common/net.h"
#include "common/text.h"

namespace zr {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using common::Error;
using common::Result;
using common::Status;

namespace {

// A response head larger than this is refused rather than buffered without end.
constexpr std::size_t kMaxHeadBytes = 65536;
// Limits one chunk size line or one trailer line, its line end included.
constexpr std::size_t kMaxChunkLine = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d".
bool parseVersion(std::string_view v, int& major, int& minor) {
  // The exact length of 8 makes the fixed indexes valid. "HTTP/1.1" gives 1 and 1, while "HTTP/2"
  // is refused for its length.
  if (v.size() != 8 || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Space and tab are not token characters, so a header line with a blank before its colon is
// refused.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The result points into the memory behind s and is valid only as long as that is.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token (without regard to case).
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a further comma the count is npos, and substr then takes the whole rest, so the last
    // element is compared too. In "Keep-Alive, close" the second element is trimmed to "close".
    if (common::equalFold(trimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The view points into fields, so it must not outlive the response or a change to that vector.
std::optional<std::string_view> HTTPSplitResponse::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (common::equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// All Connection fields are gathered before deciding, and "close" beats "keep-alive" in whatever
// order they came. Without either, HTTP/1.0 closes and HTTP/1.1 stays open.
bool HTTPSplitResponse::closes() const {
  if (major < 1) return true;
  bool close = false, keepAlive = false;
  for (const auto& [k, v] : fields) {
    if (!common::equalFold(k, "Connection")) continue;
    close = close || listHas(v, "close");
    keepAlive = keepAlive || listHas(v, "keep-alive");
  }
  if (close) return true;
  return major == 1 && minor == 0 && !keepAlive;
}

Result<HTTPSplitResponse> parseHTTPSplitResponse(std::string_view head) {
  HTTPSplitResponse r;
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return common::Errorf("malformed HTTP response {}", common::quote(line));
  const std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // For "HTTP/1.1 204 No Content" the status is "204 No Content" and the code 204. A status
  // without a reason phrase is accepted as well.
  r.status = std::string(status);
  const std::string_view code = status.substr(0, status.find(' '));
  // Exactly three digits are required, which keeps the indexing below in bounds and the code
  // within 0 to 999.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit)) {
    return common::Errorf("malformed HTTP status code {}", common::quote(code));
  }
  r.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (!parseVersion(proto, r.major, r.minor)) {
    return common::Errorf("malformed HTTP version {}", common::quote(proto));
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view h = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (h.empty()) break;
    const auto colon = h.find(':');
    const std::string_view name = h.substr(0, colon);
    // A folded continuation line is refused here: its leading blank either becomes part of the
    // name, which no token allows, or the line has no colon at all.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return common::Errorf("malformed MIME header line: {}", h);
    }
    r.fields.emplace_back(std::string(name), std::string(trimOWS(h.substr(colon + 1))));
  }
  return r;
}

// ctx_ is declared before stream_ in the class and so is built first; stream_ is constructed from
// it, and swapping the two members would hand it an unbuilt context.
HTTPSplitConn::HTTPSplitConn(asio::any_io_executor ex, ssl::context ctx)
    : ctx_(std::move(ctx)), stream_(std::move(ex), ctx_), rbuf_(kReaderSize) {}

std::string HTTPSplitConn::endpoints() const {
  boost::system::error_code e1, e2;
  const auto l = stream_.lowest_layer().local_endpoint(e1);
  const auto r = stream_.lowest_layer().remote_endpoint(e2);
  // A socket that is closed or not connected has no endpoints to ask for, so the text falls back
  // to plain "tcp".
  if (e1 || e2) return "tcp";
  return "tcp " + common::joinHostPort(l.address().to_string(), l.port()) + "->" +
         common::joinHostPort(r.address().to_string(), r.port());
}

void HTTPSplitConn::close() {
  // Set before the socket closes, so that an operation ended by the close finds the flag and
  // reports ErrClosed instead of a bare I/O error.
  closed_ = true;
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

// Head and body go out as one gathered write without being copied here, so the caller must keep
// both alive until the write completes.
asio::awaitable<Status> HTTPSplitConn::write(common::ByteView head, common::ByteView body) {
  // Taken before the wait, because the endpoints can no longer be read once close() has run.
  const std::string op = "write " + endpoints();
  if (closed_) co_return Error(common::ErrClosed, op + ": use of closed network connection");
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                               asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // close() may have run while the write was suspended, so the flag is checked a second time.
    if (closed_) co_return Error(common::ErrClosed, op + ": use of closed network connection");
    co_return common::ioError(ec, nullptr, op);
  }
  co_return Status{};
}

// Adds at least one byte after rend_ or returns an error. Callers come here with at most one
// unread byte, so there is room to read into after the steps below.
asio::awaitable<Status> HTTPSplitConn::fill(std::string_view op) {
  if (closed_) co_return Error(common::ErrClosed, fmt::format("{}: use of closed network connection", op));
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  // Unread bytes move to the front only when the end of the buffer is reached. With rpos_ 4095 and
  // rend_ 4096, one byte moves and 4095 become free.
  if (rend_ == rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  boost::system::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(
      asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
      asio::redirect_error(asio::use_awaitable, ec));
  rend_ += n;
  // Bytes that arrived count as success even when ec is set as well; a lasting error shows up at
  // the next fill.
  if (n > 0) co_return Status{};
  if (closed_) co_return Error(common::ErrClosed, fmt::format("{}: use of closed network connection", op));
  // A peer that closes without close_notify ends the stream all the same.
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  co_return common::ioError(ec, nullptr, op);
}

// Returns one line without its line end and takes it from the buffer. A line may span several
// fills, so it can be longer than the 4096-byte buffer.
asio::awaitable<Result<std::string>> HTTPSplitConn::readLine(std::size_t limit) {
  std::string line;
  const std::string op = "read " + endpoints();
  for (;;) {
    const auto* begin = rbuf_.data() + rpos_;
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', rend_ - rpos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : rend_ - rpos_;
    // The limit counts the line end and is checked before appending, so line never grows beyond
    // it.
    if (line.size() + take > limit) co_return Error("malformed HTTP response: header too large");
    line.append(reinterpret_cast<const char*>(begin), take);
    rpos_ += take;
    if (nl) break;
    if (auto st = co_await fill(op); !st) {
      auto err = std::move(st).error();
      // ErrEOF is kept only when nothing of the line had arrived, which lets callers tell a clean
      // end from a cut-off line.
      if (common::Is(err, common::ErrEOF) && !line.empty()) err = Error("unexpected EOF");
      co_return err;
    }
  }
  line.pop_back();
  // The CR is optional, so a line ended by a bare LF is accepted.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// The previous response's body must have been read to its end first: parsing starts at the next
// unread byte, and leftover body data would be taken for a status line.
asio::awaitable<Result<HTTPSplitResponse>> HTTPSplitConn::readResponse(std::string_view method) {
  std::string head;
  for (;;) {
    // The limit covers the whole head, so each line gets what is left of it. A line ended by a
    // bare LF grows by one byte when stored with CR LF, so head can pass the limit by one; the min
    // keeps the unsigned subtraction from wrapping.
    auto line = co_await readLine(kMaxHeadBytes - std::min(head.size(), kMaxHeadBytes));
    if (!line) {
      auto err = std::move(line).error();
      // A response that never started ended unexpectedly too.
      if (common::Is(err, common::ErrEOF)) err = Error("unexpected EOF");
      co_return err;
    }
    if (line->empty()) {
      if (head.empty()) continue;  // stray empty lines before a status line
      break;
    }
    head += *line;
    head += "\r\n";
  }
  auto resp = parseHTTPSplitResponse(head);
  if (!resp) co_return resp;

  body_ = HTTPSplitBody{};
  const int code = resp->code;
  // These responses have no body whatever their fields say, so body_ stays kNone and the next
  // response starts right after the head. An interim 1xx is returned like any other response.
  if (method == "HEAD" || code / 100 == 1 || code == 204 || code == 304) co_return resp;
  // Checked before Content-Length, so chunked framing wins when both fields are present.
  if (auto te = resp->field("Transfer-Encoding")) {
    if (!common::equalFold(*te, "chunked")) {
      co_return common::Errorf("unsupported transfer encoding: {}", common::quote(*te));
    }
    body_.kind = HTTPSplitBody::kChunked;
    co_return resp;
  }
  if (auto cl = resp->field("Content-Length")) {
    std::uint64_t n = 0;
    const auto* end = cl->data() + cl->size();
    const auto [ptr, ec] = std::from_chars(cl->data(), end, n);
    // from_chars takes no sign or leading blank and reports overflow; requiring ptr to reach the
    // end refuses values such as "12, 12".
    if (cl->empty() || ec != std::errc{} || ptr != end) {
      co_return common::Errorf("bad Content-Length {}", common::quote(*cl));
    }
    for (const auto& [k, v] : resp->fields) {
      // field() gave only the first value. Repeats are tolerated when their text is identical; "5"
      // and "05" count as different.
      if (common::equalFold(k, "Content-Length") && v != *cl) {
        co_return Error("http: message cannot contain multiple Content-Length headers");
      }
    }
    body_.kind = HTTPSplitBody::kLength;
    body_.remaining = n;
    co_return resp;
  }
  body_.kind = HTTPSplitBody::kUntilClose;
  co_return resp;
}

// Waits for the network at most once for body data and then returns what is buffered, so reads
// shorter than buf are normal. A successful read into a non-empty buf returns at least one byte.
asio::awaitable<Result<std::size_t>> HTTPSplitConn::readBody(std::span<std::uint8_t> buf) {
  const std::string op = "read " + endpoints();
  if (body_.eof || body_.kind == HTTPSplitBody::kNone) co_return Error(common::ErrEOF);
  if (buf.empty()) co_return std::size_t{0};
  if (body_.kind == HTTPSplitBody::kChunked && body_.chunkDone) {
    // Every chunk's data ends with CR LF; it is taken before the next size line, so that
    // the data is handed out before the CR LF has arrived.
    if (body_.needCRLF) {
      // The two bytes may arrive in separate reads, so filling goes on until both are buffered.
      while (rend_ - rpos_ < 2) {
        if (auto st = co_await fill(op); !st) {
          auto err = std::move(st).error();
          co_return common::Is(err, common::ErrEOF) ? Error("unexpected EOF") : err;
        }
      }
      if (rbuf_[rpos_] != '\r' || rbuf_[rpos_ + 1] != '\n') co_return Error("malformed chunked encoding");
      rpos_ += 2;
      body_.needCRLF = false;
    }
    // The size line of the next chunk; a zero size ends the body after its trailer.
    auto line = co_await readLine(kMaxChunkLine);
    if (!line) {
      auto err = std::move(line).error();
      if (common::Is(err, common::ErrEOF)) err = Error("unexpected EOF");
      co_return err;
    }
    // Chunk extensions after a semicolon are dropped: "1a;x=y" leaves "1a", which is 26 bytes in
    // hexadecimal.
    std::string_view size = trimOWS(std::string_view(*line).substr(0, line->find(';')));
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || ec != std::errc{} || ptr != size.data() + size.size()) {
      co_return Error("malformed chunked encoding");
    }
    if (n == 0) {
      for (;;) {
        // Trailer lines are read and discarded up to the empty line, so that the connection stands
        // at the start of the next response.
        auto trailer = co_await readLine(kMaxChunkLine);
        if (!trailer) co_return Error("unexpected EOF");
        if (trailer->empty()) break;
      }
      body_.eof = true;
      co_return Error(common::ErrEOF);
    }
    body_.remaining = n;
    body_.chunkDone = false;
  }
  // Reached with nothing remaining once a Content-Length body has been read, or at once when the
  // length was 0.
  if (body_.kind != HTTPSplitBody::kUntilClose && body_.remaining == 0) {
    body_.eof = true;
    co_return Error(common::ErrEOF);
  }
  if (rpos_ == rend_) {
    if (auto st = co_await fill(op); !st) {
      auto err = std::move(st).error();
      if (common::Is(err, common::ErrEOF)) {
        // Only a body delimited by the close may end with the connection; for the other kinds the
        // promised bytes are missing.
        if (body_.kind != HTTPSplitBody::kUntilClose) co_return Error("unexpected EOF");
        body_.eof = true;
      }
      co_return err;
    }
  }
  std::size_t n = std::min(buf.size(), rend_ - rpos_);
  // The buffer may already hold the start of the next response, so the read stops at the end of
  // this body or chunk. The comparison is made in 64 bits before narrowing.
  if (body_.kind != HTTPSplitBody::kUntilClose) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, body_.remaining));
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  if (body_.kind != HTTPSplitBody::kUntilClose) body_.remaining -= n;
  // The chunk's closing CR LF is only noted here; the next call takes it, and this data is
  // returned without waiting for it.
  if (body_.kind == HTTPSplitBody::kChunked && body_.remaining == 0) {
    body_.chunkDone = true;
    body_.needCRLF = true;
  }
  co_return n;
}

asio::awaitable<Status> HTTPSplitConn::readBodyFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await readBody(buf.subspan(got));
    if (!n) {
      // An end before the first byte stays ErrEOF, so a caller can tell a finished body from one
      // that broke off. An empty buf succeeds without reading.
      if (got > 0 && common::Is(n.error(), common::ErrEOF)) co_return Error("unexpected EOF");
      co_return std::move(n).error();
    }
    got += *n;
  }
  co_return Status{};
}

}  // namespace zr
