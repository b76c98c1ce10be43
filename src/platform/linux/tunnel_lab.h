// src/platform/linux/tunnel_lab.h
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/linux/netns.h"

namespace platform::linuxos {

// Three network namespaces for end-to-end runs through a tunnel:
//
//   client    ph0 192.0.2.2/24, default route via 192.0.2.1 (its physical network)
//   node      cl0 192.0.2.1/24 and 192.0.2.254/24 towards the client, the service address
//             203.0.113.1/32 on lo, up0 198.51.100.1/24 towards the internet; forwarding
//             on, the tunnel subnet 10.77.0.0/24 masqueraded out of up0, and nothing
//             forwarded that came in from the client's side
//   internet  in0 198.51.100.2/24, default route via 198.51.100.1
//
// so the client reaches the internet only through a tunnel that ends in the node.
// Everything goes when the object goes.
class TunnelLab {
 public:
  static constexpr const char* kClientIf = "ph0";
  static constexpr const char* kClientAddr = "192.0.2.2";
  static constexpr const char* kGateway = "192.0.2.1";
  static constexpr const char* kOtherGateway = "192.0.2.254";
  static constexpr const char* kNodeClientIf = "cl0";
  static constexpr const char* kNodeAddr = "203.0.113.1";  // the node's public service address
  static constexpr const char* kNodeUplinkIf = "up0";
  static constexpr const char* kNodeUplinkAddr = "198.51.100.1";
  static constexpr const char* kInternetIf = "in0";
  static constexpr const char* kInternetAddr = "198.51.100.2";
  static constexpr const char* kTunnelSubnet = "10.77.0.0/24";
  static constexpr const char* kTunnelGateway = "10.77.0.1";  // the node's end of the tunnel
  static constexpr const char* kTunnelClient = "10.77.0.2";
  static constexpr int kTunnelPrefix = 24;

  // The namespaces are "<prefix>-<pid>-<n>-client", "-node" and "-internet"; namespaces
  // of the same prefix left by processes that are gone are removed first.
  static common::Result<std::unique_ptr<TunnelLab>> Create(const std::string& prefix = "ostrell-lab");
  ~TunnelLab();
  TunnelLab(const TunnelLab&) = delete;
  TunnelLab& operator=(const TunnelLab&) = delete;

  NetNamespace& client() { return *client_; }
  NetNamespace& node() { return *node_; }
  NetNamespace& internet() { return *internet_; }

  // Packets the node refused to forward because they came in from the client's side.
  common::Result<std::uint64_t> forwardDrops() const;

  // The command line that runs argv inside ns: "ip netns exec <ns> argv...".
  static std::vector<std::string> inNamespace(const NetNamespace& ns, std::vector<std::string> argv);

 private:
  TunnelLab() = default;
  // Members go in reverse: the client's and the internet's veth ends vanish with the node.
  std::unique_ptr<NetNamespace> node_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> internet_;
};

}  // namespace platform::linuxos
