// src/userstack/conn.h
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace userstack {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// Failures inside the stack. Reads end with common::ErrEOF once the peer finished, and with
// common::ErrTimeout when a deadline passed; a closed connection reports common::ErrClosed.
inline const common::ErrorKind ErrConnectionRefused{"connection refused"};
inline const common::ErrorKind ErrConnectionReset{"connection reset by peer"};
inline const common::ErrorKind ErrConnectionTimedOut{"connection timed out"};
inline const common::ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
class TcpCore;
class UdpCore;
}  // namespace detail

// A TCP connection through the stack. Every call may come from any thread or executor;
// the awaitables resume on the awaiting coroutine's executor and honour its cancellation
// (operator|| and friends), which ends the operation with common::ErrCanceled. One read and
// one write may be outstanding at a time. Destroying the object closes the connection.
class TcpConn {
 public:
  explicit TcpConn(std::shared_ptr<detail::TcpCore> core);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Some bytes (at least one); ErrEOF after the peer's FIN once everything was read. What
  // has not been read holds the receive window shut (flow control).
  Task<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf);
  // Queues all of data (copied into the stack), waiting while the send buffer is full.
  // On failure the count says how much was queued.
  Task<common::Result<std::size_t>> write(common::ByteView data);
  // Sends FIN after what is queued; reading goes on.
  void shutdownSend();
  // Ends the connection (FIN, or RST when unread data is left); pending calls end with
  // ErrClosed.
  void close();
  // A passed deadline ends pending and later calls with ErrTimeout until it is moved;
  // Clock::time_point{} means none.
  void setDeadline(Clock::time_point t);
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);

  boost::asio::ip::tcp::endpoint localEndpoint() const;
  boost::asio::ip::tcp::endpoint remoteEndpoint() const;

 private:
  std::shared_ptr<detail::TcpCore> core_;
};

// A connected UDP socket through the stack: each write sends one datagram, each read
// returns one (cut to the buffer). Same threading and deadline rules as TcpConn.
class UdpConn {
 public:
  explicit UdpConn(std::shared_ptr<detail::UdpCore> core);
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  Task<common::Result<std::size_t>> read(std::span<std::uint8_t> buf);
  Task<common::Result<std::size_t>> write(common::ByteView datagram);
  void close();
  void setDeadline(Clock::time_point t);
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);

  boost::asio::ip::udp::endpoint localEndpoint() const;
  boost::asio::ip::udp::endpoint remoteEndpoint() const;

 private:
  std::shared_ptr<detail::UdpCore> core_;
};

}  // namespace userstack
