// src/platform/linux/nft_firewall.h
#pragma once

#include <string>

#include "client/firewall.h"

namespace platform::linuxos {

// The kill switch's firewall on nftables: one table of our own ("inet ostrell") in the network
// namespace of the caller, replaced in one transaction by the nft tool; nothing outside it is
// touched. Rules stay in the kernel when the process dies.
class NftFirewall : public client::Firewall {
 public:
  static constexpr const char* kTable = "ostrell";

  common::Status Block(const client::FirewallRules& rules) override;
  common::Status Remove() override;
  common::Result<bool> Present() override;
};

// The nft script that Block loads (a test reads it).
std::string nftRuleset(const client::FirewallRules& rules);

}  // namespace platform::linuxos
