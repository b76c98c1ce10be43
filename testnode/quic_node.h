// testnode/quic_node.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "testnode/data_sessions.h"
#include "testnode/tcp_listener.h"

namespace testnode {

struct QuicNodeStats {
  std::uint64_t connections = 0;      // handshakes completed
  std::uint64_t datagrams = 0;        // datagrams received
  std::uint64_t foreignDatagrams = 0; // of no session, of a session on another carrier, or not opening
  std::uint64_t streams = 0;          // streams the clients opened
};

// The provider's QUIC data node: TLS 1.3 with ALPN "zrcore/1" on a UDP port of its own.
// Where it offers datagrams, each datagram is one sealed frame, answered with datagrams;
// a stream the client opens is a stream lane (length prefixes and frames, the stream
// node's handling). What the forwarding TUN returns to a datagram session goes to the
// connection its datagrams last came over.
class QuicNode {
 public:
  struct Options {
    std::function<void(std::string_view line)> log;
    std::filesystem::path certFile, keyFile;
    bool datagrams = true;                  // offer datagrams
    std::uint64_t maxDatagramFrame = 1400;  // the largest DATAGRAM frame taken
    double dropShare = 0;                   // packets dropped in each direction
  };

  // streamLanes: the stream node's lane handler, for the streams clients open.
  QuicNode(boost::asio::any_io_executor ex, DataSessions& sessions, StreamHandler streamLanes, Options options);
  ~QuicNode();
  QuicNode(const QuicNode&) = delete;
  QuicNode& operator=(const QuicNode&) = delete;

  common::Status listen(const boost::asio::ip::udp::endpoint& at);
  std::uint16_t port() const;
  void stop();
  // From any thread.
  void setDropShare(double share);
  QuicNodeStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testnode
