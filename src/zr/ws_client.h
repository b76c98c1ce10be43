// src/zr/ws_client.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace zr {

inline constexpr std::uint16_t kWSPort = 443;
inline constexpr std::size_t kWSReaderSize = 262144;
inline constexpr std::uint64_t kWSMaxFrame = 8388608;
inline constexpr std::uint64_t kWSMaxControlPayload = 125;

// A frame RFC 6455 forbids: a control frame over 125 bytes or in fragments.
inline const common::ErrorKind ErrWSProtocol{"ws protocol error"};

// A client WebSocket over TLS offering a byte stream: each write is one masked binary
// message, and reads hand out message payloads as one continuous stream.
class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Up to buf.size() bytes of payload; ErrEOF after the peer's close frame.
  boost::asio::awaitable<common::Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes, reading across frames.
  boost::asio::awaitable<common::Status> readFull(std::span<std::uint8_t> buf);
  boost::asio::awaitable<common::Status> write(common::ByteView data);
  // Sends a close frame (its failure ignored) and closes the connection.
  boost::asio::awaitable<void> close();

  // Closes the connection at once, without a close frame; pending reads and writes fail.
  void abort();
  // Returns at once: pending and later reads fail as after close(), and a task of its own
  // (holding self) sends the close frame and closes the connection. A write under way, or
  // the close frame itself, gets `within` before it is broken off.
  static void closeWithin(std::shared_ptr<WsConn> self, std::chrono::steady_clock::duration within);

  // Deadlines of the underlying connection; a zero time point clears one.
  void setDeadline(std::chrono::steady_clock::time_point t);
  void setReadDeadline(std::chrono::steady_clock::time_point t);
  void setWriteDeadline(std::chrono::steady_clock::time_point t);
  std::string localAddr() const;
  std::string remoteAddr() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to port of dialHost (or serverName when dialHost is blank), runs TLS with
// serverName and the upgrade for path, all within timeout.
boost::asio::awaitable<common::Result<std::unique_ptr<WsConn>>> dialWS(
    std::string serverName, std::string dialHost, std::string path,
    std::chrono::steady_clock::duration timeout, std::uint16_t port = kWSPort);

// A connection whose reader already holds `received`, with no socket behind it: reads hand
// out what those bytes carry and then fail, as does every write (a pong too). It runs the
// frame reader over given bytes without TLS, for the fuzz target.
std::unique_ptr<WsConn> wsConnOverBytes(boost::asio::any_io_executor ex, common::ByteView received);

// A host name or address without port and brackets.
std::string wsHostFromConfig(std::string_view text);

// The Sec-WebSocket-Accept value for a key.
std::string wsAcceptKey(std::string_view key);

}  // namespace zr
