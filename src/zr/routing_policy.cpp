// src/zr/routing_policy.cpp
#include "zr/routing_policy.h"

#include <unordered_set>

#include "common/text.h"

namespace zr {

// Gathers direct addresses in one pass, keeping the order of first appearance. Entries are
// compared after trimming and lower-casing, so " FE80::1" and "fe80::1" count once; they are not
// parsed, so two spellings of one address both stay.
std::vector<std::string> DirectIPRoutes(const RoutingPolicy& policy) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::vector<std::string>& list) {
    for (const auto& e : list) {
      std::string v = common::toLower(common::trimSpace(e));
      if (v.empty() || !seen.insert(v).second) continue;
      out.push_back(std::move(v));
    }
  };
  add(policy.DirectIPs);
  for (const auto& r : policy.Rules) {
    if (common::equalFold(common::trimSpace(r.OutboundTag), "direct")) add(r.IP);
  }
  return out;
}

}  // namespace zr
