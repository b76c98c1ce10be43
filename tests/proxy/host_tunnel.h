// tests/proxy/host_tunnel.h
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/conn.h"

namespace proxytest {

// A tunnel whose dials go out through the host's own sockets and which reports DNS servers
// of the test's choosing. It stands where the userspace stack is attached in a real run.
class HostTunnel : public proxy::Tunnel {
 public:
  explicit HostTunnel(std::vector<boost::asio::ip::address_v4> dns) : dns_(std::move(dns)) {}
  std::vector<boost::asio::ip::address_v4> DNSServers() override { return dns_; }
  proxy::Task<proxy::Result<proxy::StreamPtr>> DialTCP(proxy::Ctx ctx, std::string address) override;
  proxy::Task<proxy::Result<proxy::DatagramPtr>> DialUDP(proxy::Ctx ctx, std::string address) override;

  std::vector<std::string> tcpDials();
  int udpDials() const { return udp_.load(); }

 private:
  std::vector<boost::asio::ip::address_v4> dns_;
  proxy::SystemDialer dialer_{std::chrono::seconds(15), std::chrono::seconds(30)};
  std::mutex mu_;
  std::vector<std::string> tcp_;
  std::atomic<int> udp_{0};
};

}  // namespace proxytest
