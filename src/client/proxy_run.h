// src/client/proxy_run.h
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <vector>

#include "client/options.h"
#include "zr/records.h"

namespace client {

// What the local proxy is told to send around the tunnel.
struct ProxyRoutingLists {
  std::vector<std::string> directDomains;
  std::vector<std::string> proxiedDomains;
  std::vector<std::string> directAddresses;  // IPv4 addresses or prefixes
};

// The provider's lists when all three routing switches are on; otherwise all empty.
ProxyRoutingLists proxyRoutingLists(const Options& options, const zr::RoutingPolicy& policy);

// The IPv4 servers among the policy's DNS entries, in order (mapped forms count as IPv4).
std::vector<boost::asio::ip::address_v4> sessionDNSServers(const std::vector<std::string>& texts);

}  // namespace client
