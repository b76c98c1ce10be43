// testnode/forward_tun.h
// The node's own TUN device for forwarding tunnel traffic to the kernel of its namespace.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tun_offload.h"

namespace testnode {

// Where the node forwards tunnel traffic instead of answering it in process.
struct Forwarding {
  std::string tun;                     // interface name; empty = the in-process echo
  std::vector<std::string> addresses;  // "10.77.0.1/24", "fd77::1/64"
  int mtu = 1500;
  std::chrono::milliseconds delay{0};  // added to every packet from a client into the TUN
};

struct ForwardTun {
  int fd = -1;
  common::TunOffloads offloads;
};

// Creates the TUN interface in the calling thread's network namespace (no packet
// information header, a vnet header with the offloads the kernel grants, non-blocking),
// sets its MTU, a longer transmit queue and the addresses, and brings it up. Closing the
// descriptor removes the interface.
common::Result<ForwardTun> openForwardTun(const Forwarding& f);

}  // namespace testnode
