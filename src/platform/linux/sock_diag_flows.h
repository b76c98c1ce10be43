// src/platform/linux/sock_diag_flows.h
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <tuple>

#include "client/flow_monitor.h"
#include "common/error.h"

namespace platform::linuxos {

struct SockDiagOptions {
  std::chrono::milliseconds pollInterval{1000};
};

// Connections from the kernel's socket table (NETLINK_SOCK_DIAG dumps of TCP and UDP over
// IPv4 and IPv6, in the network namespace of the creating thread), polled and compared:
// a socket that appears is "established", one that goes is "deleted". Only sockets with a
// peer and an owner count: TCP in ESTABLISHED, FIN_WAIT1/2, CLOSE_WAIT, LAST_ACK and
// CLOSING, connected UDP; listeners, unconnected UDP, handshakes in progress, TIME_WAIT
// and sockets no process holds any more are not flows. The owner comes from the socket
// inodes in /proc/<pid>/fd. Sockets open at creation are never reported.
class SockDiagFlowMonitor : public client::FlowMonitor {
 public:
  static common::Result<std::unique_ptr<SockDiagFlowMonitor>> Create(SockDiagOptions options = {});
  ~SockDiagFlowMonitor() override;

  client::FlowReceive Receive(std::span<std::uint8_t, client::kFlowAddrSize> record) override;
  // /proc/<pid>/exe; "" when the process is gone or cannot be read.
  std::string ImageName(std::uint32_t processID) override;
  void Shutdown() override;
  void Close() override;

 private:
  struct Socket {
    std::uint8_t protocol = 0;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> local{};  // network order, IPv4 mapped
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint32_t inode = 0;
    std::uint64_t cookie = 0;
    std::uint32_t pid = 0;
  };
  using Key = std::tuple<std::uint64_t, std::uint8_t, std::array<std::uint8_t, 16>, std::uint16_t,
                         std::array<std::uint8_t, 16>, std::uint16_t>;
  using Table = std::map<Key, Socket>;

  SockDiagFlowMonitor(int netlink, int wake, SockDiagOptions options);
  common::Result<Table> dump(int family, std::uint8_t protocol);
  // One poll: dumps every table and queues the differences.
  void refresh(bool report);
  static client::FlowAddr record(const Socket& s, std::uint8_t event);

  int netlink_;
  int wake_;  // eventfd written by Shutdown
  SockDiagOptions options_;
  std::uint32_t seq_ = 0;
  std::atomic<bool> shutdown_{false};
  std::array<Table, 4> tables_;  // TCP/IPv4, TCP/IPv6, UDP/IPv4, UDP/IPv6
  std::deque<client::FlowAddr> pending_;
};

// The flow monitor factory of the tunnel engine on Linux.
void InstallSockDiagFlowMonitorFactory(SockDiagOptions options = {});

}  // namespace platform::linuxos
