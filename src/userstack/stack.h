// src/userstack/stack.h
//
// The proxy mode's userspace TCP/IP stack (lwIP, IPv4 only). It has two faces:
//
// - towards the tunnel engine it is a client::PacketDevice: the pumps Read the packets the
//   stack sends (one per call) and Write the packets that came from the node;
// - towards the local proxy it dials: DialTCP / DialUDP to "a.b.c.d:port" give a TcpConn
//   (readSome, write, shutdownSend, close, deadlines) or a UdpConn (one datagram per read
//   or write). Both are awaitables usable from any executor and thread; DNSServers() gives
//   the session's IPv4 resolvers.
//
// Every lwIP call of the process runs on one thread of its own; the objects here post to
// it and wait for its answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "client/packet_device.h"
#include "common/error.h"
#include "userstack/conn.h"

namespace userstack {

namespace detail {
class StackCore;
}

// What a dial honours: a stop request (ErrCanceled) and a deadline (ErrDeadlineExceeded;
// Clock::time_point{} means none). The awaiting coroutine's own cancellation counts too.
struct Context {
  std::stop_token stop;
  Clock::time_point deadline{};
};

class Stack : public client::PacketDevice {
 public:
  static common::Result<std::unique_ptr<Stack>> New(const boost::asio::ip::address& local,
                                                    const std::vector<boost::asio::ip::address>& dns, int mtu);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  boost::asio::ip::address_v4 LocalAddr() const { return local_; }
  std::vector<boost::asio::ip::address_v4> DNSServers() const { return dns_; }

  // destination is "a.b.c.d:port"; anything that is not IPv4 fails before a packet leaves.
  Task<common::Result<std::shared_ptr<TcpConn>>> DialTCP(Context ctx, std::string destination);
  Task<common::Result<std::shared_ptr<UdpConn>>> DialUDP(Context ctx, std::string destination);

  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) override;
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                    std::size_t offset) override;
  common::Result<int> MTU() override { return mtu_; }
  common::Result<std::string> Name() override { return std::string("proxy"); }
  client::DeviceEvents& Events() override { return events_; }
  int BatchSize() override { return 1; }
  common::Status Close() override;

  // Ends reads and refuses writes; dials still work.
  void StopReading();
  std::uint64_t DroppedFrames() const { return dropped_.load(); }
  std::uint64_t OversizePackets() const { return oversize_.load(); }

 private:
  Stack(std::shared_ptr<detail::StackCore> core, boost::asio::ip::address_v4 local,
        std::vector<boost::asio::ip::address_v4> dns, int mtu);

  std::shared_ptr<detail::StackCore> core_;
  int mtu_;
  boost::asio::ip::address_v4 local_;
  std::vector<boost::asio::ip::address_v4> dns_;
  client::DeviceEvents events_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> oversize_{0};
};

}  // namespace userstack
