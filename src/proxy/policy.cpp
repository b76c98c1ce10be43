// src/proxy/policy.cpp
#include "proxy/policy.h"

#include "common/net.h"
#include "common/text.h"

namespace proxy {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& addr) {
  if (const auto v4 = common::ipv4Of(addr)) return *v4;
  return addr;
}

bool Policy::DirectHost(std::string_view name) const {
  return classifier && classifier->Classify(name) == router::Route::direct;
}

bool Policy::DirectIP(const ip::address& addr) const {
  const auto a = unmap(addr);
  if (!a.is_v4()) return false;
  const auto v4 = a.to_v4().to_uint();
  for (const auto& net : directNets) {
    const auto mask = net.netmask().to_uint();
    if ((v4 & mask) == net.network().to_uint()) return true;
  }
  return false;
}

PolicyPtr NewPolicy(const std::vector<std::string>& directDomains,
                    const std::vector<std::string>& proxyDomains,
                    const std::vector<std::string>& directIPs) {
  auto p = std::make_shared<Policy>();
  if (!directDomains.empty()) p->classifier = router::NewClassifier(directDomains, proxyDomains);
  for (const auto& raw : directIPs) {
    const std::string entry(common::trimSpace(raw));
    if (entry.empty()) continue;
    boost::system::error_code ec;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      if (!common::parseIPv4(std::string_view(entry).substr(0, slash))) continue;
      const auto net = ip::make_network_v4(entry, ec);
      if (!ec) p->directNets.push_back(net.canonical());
      continue;  // IPv6 networks and malformed ones are skipped
    }
    if (const auto a = common::parseIPv4(entry)) p->directNets.emplace_back(*a, 32);
  }
  return p;
}

bool DirectHost(const PolicyPtr& p, std::string_view name) { return p && p->DirectHost(name); }
bool DirectIP(const PolicyPtr& p, const ip::address& addr) { return p && p->DirectIP(addr); }

}  // namespace proxy
