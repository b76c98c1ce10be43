// testnode/byte_stream.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace testnode {

// One accepted connection as the node's handlers see it, whatever carries it: a plain TCP
// socket, or WebSocket binary messages read as one continuous stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Exactly buf.size() bytes; ErrEOF when the peer closes first.
  virtual boost::asio::awaitable<common::Status> readExactly(std::span<std::uint8_t> buf) = 0;
  // Whatever is there, at least one byte; ErrEOF when the peer has closed.
  virtual boost::asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  // All of data in one write (one binary message over WebSocket).
  virtual boost::asio::awaitable<common::Status> write(std::span<const std::uint8_t> data) = 0;
  // Ends the connection the carrier's usual way; errors are of no interest here.
  virtual boost::asio::awaitable<void> close() = 0;
  // Cuts the connection at once, without a goodbye: pending reads and writes fail. On the
  // connection's executor.
  virtual void abort() = 0;
  // Past this moment the connection is cut, so a stalled peer cannot hold it forever.
  virtual void setDeadline(std::chrono::steady_clock::time_point at) = 0;

  // True once the client ended the connection with a WebSocket close frame whose payload
  // was empty (only the WebSocket stream has them).
  virtual bool closedWithEmptyCloseFrame() const { return false; }

  // "tcp", "ws" or "tls".
  virtual std::string carrier() const = 0;
  // The peer's address and port.
  virtual std::string remote() const = 0;
};

}  // namespace testnode
