// src/client/proxy_run.cpp
#include "client/proxy_run.h"

#include <boost/asio/ip/address.hpp>

#include "client/provider_rules.h"
#include "common/text.h"
#include "zr/routing_policy.h"

namespace client {

namespace ip = boost::asio::ip;

ProxyRoutingLists proxyRoutingLists(const Options& options, const zr::RoutingPolicy& policy) {
  ProxyRoutingLists out;
  if (!(options.UseServerRouting && options.ClientDirectCoreEnabled && options.ClientDirectTCPEnabled)) return out;
  out.directDomains = policy.DirectDomains;
  for (const auto& r : policy.Rules) {
    if (isDirectRule(r)) out.directDomains.insert(out.directDomains.end(), r.Domain.begin(), r.Domain.end());
  }
  out.proxiedDomains = policy.ProxyDomains;
  out.directAddresses = zr::DirectIPRoutes(policy);
  return out;
}

std::vector<ip::address_v4> sessionDNSServers(const std::vector<std::string>& texts) {
  std::vector<ip::address_v4> out;
  for (const auto& t : texts) {
    boost::system::error_code ec;
    const auto a = ip::make_address(std::string(common::trimSpace(t)), ec);
    if (ec) continue;
    if (a.is_v4()) {
      out.push_back(a.to_v4());
    } else if (a.to_v6().is_v4_mapped()) {
      out.push_back(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
    }
  }
  return out;
}

}  // namespace client
