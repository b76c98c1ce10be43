/*
 * Forwards dials to the host's dialer, limited to IPv4, and records each one before it starts, so
 * failed attempts count too.
 */
#include "host_tunnel.h"

namespace proxytest {

proxy::Task<proxy::Result<proxy::StreamPtr>> HostTunnel::DialTCP(proxy::Ctx ctx, std::string address) {
  {
    // Scoped so the lock is released before the coroutine can suspend.
    std::lock_guard lk(mu_);
    tcp_.push_back(address);
  }
  co_return co_await dialer_.DialContext(ctx, "tcp4", address);
}

proxy::Task<proxy::Result<proxy::DatagramPtr>> HostTunnel::DialUDP(proxy::Ctx ctx, std::string address) {
  ++udp_;
  co_return co_await dialer_.DialContextUDP(ctx, "udp4", address);
}

std::vector<std::string> HostTunnel::tcpDials() {
  std::lock_guard lk(mu_);
  return tcp_;
}

}  // namespace proxytest
