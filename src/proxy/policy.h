// src/proxy/policy.h
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/classifier.h"

namespace proxy {

// Tunnel or direct for a destination. Immutable after NewPolicy.
class Policy {
 public:
  bool DirectHost(std::string_view name) const;
  bool DirectIP(const boost::asio::ip::address& addr) const;

  std::optional<router::Classifier> classifier;
  std::vector<boost::asio::ip::network_v4> directNets;  // masked
};
using PolicyPtr = std::shared_ptr<const Policy>;

PolicyPtr NewPolicy(const std::vector<std::string>& directDomains,
                    const std::vector<std::string>& proxyDomains,
                    const std::vector<std::string>& directIPs);

// An absent policy answers false.
bool DirectHost(const PolicyPtr& p, std::string_view name);
bool DirectIP(const PolicyPtr& p, const boost::asio::ip::address& addr);

// IPv4-mapped IPv6 as the IPv4 address it carries.
boost::asio::ip::address unmap(const boost::asio::ip::address& addr);

}  // namespace proxy
