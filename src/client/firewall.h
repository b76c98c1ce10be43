// src/client/firewall.h
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "wintunnel/ip_address.h"

namespace client {

// What may still leave while the kill switch blocks: everything on the tunnel interface, and
// to the provider's own addresses (the nodes and control hosts the series dials); loopback,
// DHCP and IPv6 neighbour discovery always; the local network only when allowLAN.
struct FirewallRules {
  std::string tunnelInterface;
  std::vector<wintunnel::IpAddress> peers;
  bool allowLAN = false;
};

// Firewall rules that outlive the process that set them: the kill switch's second layer, for
// when the held adapter goes with a process that died. One set of rules of ours at a time.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Blocks everything but rules' allowed set, replacing any earlier rules of ours at once.
  virtual common::Status Block(const FirewallRules& rules) = 0;
  // The allowed set changed; the same as Block on the platforms here.
  virtual common::Status Update(const FirewallRules& rules) { return Block(rules); }
  // Removes every rule of ours; nothing to remove is no error.
  virtual common::Status Remove() = 0;
  // Rules of ours are in force (perhaps left by a process that died).
  virtual common::Result<bool> Present() = 0;
};

// The platform's firewall, installed once at start by those that run the tunnel; none: the
// kill switch is the held adapter alone.
void InstallFirewall(std::shared_ptr<Firewall> firewall);
std::shared_ptr<Firewall> installedFirewall();

// At start: rules a dead process left are kept when a series with the kill switch is about to
// resume (its hold takes them over), removed otherwise. Returns the diagnostics line, "" when
// there were none.
std::string recoverFirewall(Firewall& firewall, bool seriesResuming);

}  // namespace client
