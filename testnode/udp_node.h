// testnode/udp_node.h
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "testnode/data_sessions.h"

namespace testnode {

// The provider's UDP data node: one socket read by a thread of its own. It opens the
// frames of the sessions the control exchange registered and hands them to the sessions'
// common handling (pings, echo or forwarding), answering as datagrams and superframes with
// the faults each session's account scripts.
class UdpNode {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // "address:port"; port 0 picks a free one
    std::function<void(std::string_view line)> log;
  };

  UdpNode(DataSessions& sessions, Options options);
  ~UdpNode();
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  common::Status start();
  void stop();  // idempotent
  std::uint16_t port() const;

  // The sessions' table, shared with the other carriers.
  bool hasSession(std::uint32_t id) const;
  std::optional<DataCounters> counters(std::uint32_t id) const;
  // Datagrams that named no registered session, or a session reached over streams.
  std::uint64_t foreignDatagrams() const;
  // Packets from the forwarding TUN that no session's tunnel address matched.
  std::uint64_t unroutedPackets() const;

  // Closes the socket and binds the same port again after d: meanwhile the client's
  // datagrams meet an ICMP port-unreachable. Returns once the socket is closed.
  void closeFor(std::chrono::milliseconds d);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testnode
