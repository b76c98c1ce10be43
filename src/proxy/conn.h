// src/proxy/conn.h
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "proxy/context.h"

namespace proxy {

template <typename T>
using Task = boost::asio::awaitable<T>;
using common::Result;
using common::Status;

// One byte stream. Reads and writes come from the executor the connection was made on;
// close may come from any thread.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Some bytes, or ErrEOF at a clean end of stream.
  virtual Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  virtual Task<Status> writeAll(std::span<const std::uint8_t> data) = 0;
  // Half-close: no more writes; does nothing where the connection cannot.
  virtual void closeWrite() {}
  virtual void close() = 0;
  // Read deadline; Clock::time_point{} clears it.
  virtual void setReadDeadline(Clock::time_point) {}
  virtual void setDeadline(Clock::time_point) {}
  virtual void clearDeadlines() {}
};

// One connected datagram socket.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual Task<Status> send(std::span<const std::uint8_t> datagram) = 0;
  // One datagram, waiting until the deadline (ErrTimeout after it).
  virtual Task<Result<std::size_t>> receive(std::span<std::uint8_t> buf, Clock::time_point deadline) = 0;
  virtual void close() = 0;
};

using StreamPtr = std::shared_ptr<StreamConn>;
using DatagramPtr = std::shared_ptr<DatagramConn>;

// The proxy's view of a session: its DNS servers and dials through it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::vector<boost::asio::ip::address_v4> DNSServers() = 0;
  // address is "a.b.c.d:port".
  virtual Task<Result<StreamPtr>> DialTCP(Ctx ctx, std::string address) = 0;
  virtual Task<Result<DatagramPtr>> DialUDP(Ctx ctx, std::string address) = 0;
};

// Dials outside the tunnel. network is "tcp4" (DialContext) or "udp4" (DialContextUDP);
// address is a host name or dotted IPv4 address, a colon and the port.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual Task<Result<StreamPtr>> DialContext(Ctx ctx, std::string network, std::string address) = 0;
  virtual Task<Result<DatagramPtr>> DialContextUDP(Ctx ctx, std::string network, std::string address) = 0;
};

// Real sockets: names through the system resolver, IPv4 only.
class SystemDialer : public DirectDialer {
 public:
  SystemDialer(Clock::duration connectTimeout, Clock::duration keepAlive)
      : timeout_(connectTimeout), keepAlive_(keepAlive) {}
  Task<Result<StreamPtr>> DialContext(Ctx ctx, std::string network, std::string address) override;
  Task<Result<DatagramPtr>> DialContextUDP(Ctx ctx, std::string network, std::string address) override;

 private:
  Clock::duration timeout_;
  Clock::duration keepAlive_;
};

// A TCP socket as a StreamConn, with socket-style deadlines.
class TcpConn : public StreamConn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket sock);
  ~TcpConn() override;
  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override;
  Task<Status> writeAll(std::span<const std::uint8_t> data) override;
  void closeWrite() override;
  void close() override;
  void setReadDeadline(Clock::time_point at) override;
  void setDeadline(Clock::time_point at) override;
  void clearDeadlines() override;
  // Linger 0 before the close, so that the peer sees a reset.
  void closeWithReset();
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::ip::tcp::socket sock_;
  common::ConnDeadline readDl_;
  common::ConnDeadline writeDl_;
  std::atomic<bool> reset_{false};  // closeWithReset was asked for
};

// A connected UDP socket as a DatagramConn.
class UdpConn : public DatagramConn, public std::enable_shared_from_this<UdpConn> {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket sock) : sock_(std::move(sock)) {}
  Task<Status> send(std::span<const std::uint8_t> datagram) override;
  Task<Result<std::size_t>> receive(std::span<std::uint8_t> buf, Clock::time_point deadline) override;
  void close() override;

 private:
  boost::asio::ip::udp::socket sock_;
};

// "host:port" split for dialling; the port must be a number 0-65535.
bool splitDialAddress(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace proxy
