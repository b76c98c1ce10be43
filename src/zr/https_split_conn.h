// src/zr/https_split_conn.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "zr/https_split.h"

namespace zr {

// The status line and header fields of one HTTP/1.x response.
struct HTTPSplitResponse {
  int code = 0;
  int major = 0;
  int minor = 0;
  std::string status;  // "204 No Content": everything after the version
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of a field (names compared without regard to case).
  std::optional<std::string_view> field(std::string_view name) const;
  // True when the server will close the connection after this response.
  bool closes() const;
};

// How a response body is delimited.
struct HTTPSplitBody {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  std::uint64_t remaining = 0;  // kLength: bytes left; kChunked: bytes left in the chunk
  bool chunkDone = true;        // kChunked: the next thing to read is a chunk size line
  bool needCRLF = false;        // kChunked: the CR LF after a chunk's data is still unread
  bool eof = false;
};

// A client TLS connection with a 4096-byte buffered reader and HTTP/1.1 responses read
// from it. One read and one write may be under way at once when both come from the same
// strand.
class HTTPSplitConn {
 public:
  static constexpr std::size_t kReaderSize = 4096;

  HTTPSplitConn(boost::asio::any_io_executor ex, boost::asio::ssl::context ctx);
  HTTPSplitConn(const HTTPSplitConn&) = delete;
  HTTPSplitConn& operator=(const HTTPSplitConn&) = delete;

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return stream_; }

  boost::asio::awaitable<common::Status> write(common::ByteView head, common::ByteView body);
  // The status line and fields of the next response, and how its body is delimited.
  boost::asio::awaitable<common::Result<HTTPSplitResponse>> readResponse(std::string_view method);
  // Up to buf.size() bytes of the current body; ErrEOF at its end.
  boost::asio::awaitable<common::Result<std::size_t>> readBody(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes of the body ("unexpected EOF" when it ends inside them).
  boost::asio::awaitable<common::Status> readBodyFull(std::span<std::uint8_t> buf);
  // Closes the socket; pending operations end.
  void close();
  bool closed() const { return closed_; }

  // "tcp 127.0.0.1:5000->127.0.0.1:443", for error texts.
  std::string endpoints() const;

 private:
  boost::asio::awaitable<common::Status> fill(std::string_view op);
  boost::asio::awaitable<common::Result<std::string>> readLine(std::size_t limit);

  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  HTTPSplitBody body_;
  bool closed_ = false;
};

// Parses a response head (status line and fields, without the empty line) as an HTTP/1.x
// client does.
common::Result<HTTPSplitResponse> parseHTTPSplitResponse(std::string_view head);

// Runs op and the clock's sleep until `at` side by side: when the time comes first, op is
// cancelled and the result is "<what>: i/o timeout" (ErrTimeout). An op that finished
// anyway keeps its result.
template <typename T>
boost::asio::awaitable<common::Result<T>> withDeadline(SplitClock& clock, SplitTime at,
                                                       boost::asio::awaitable<common::Result<T>> op,
                                                       std::string what) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (at == SplitTime{}) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto res = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, std::move(op), asio::deferred),
                 asio::co_spawn(ex, clock.sleepUntil(at), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(res);
  const std::exception_ptr& opFailed = std::get<1>(res);
  common::Result<T>& result = std::get<2>(res);
  if (!opFailed && result) co_return std::move(result);
  if (order[0] == 1) co_return common::Error(common::ErrTimeout, what + ": i/o timeout");
  if (opFailed) co_return common::Error(common::ErrCanceled, what + ": operation canceled");
  co_return std::move(result);
}

// The earlier of two limits, a zero time point being none.
inline SplitTime earlierOf(SplitTime a, SplitTime b) {
  if (a == SplitTime{}) return b;
  if (b == SplitTime{}) return a;
  return std::min(a, b);
}

}  // namespace zr
