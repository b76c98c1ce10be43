// src/client/proxy_run.h
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/options.h"
#include "client/session_start.h"
#include "zr/records.h"

namespace userstack {
class Stack;
}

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

// Hands the session's stack and routing lists to the local proxy; the returned function (may
// be empty) takes the stack away again and returns once no proxied connection uses it.
using ProxyDetach = std::function<void()>;
using ProxyAttach = std::function<ProxyDetach(userstack::Stack& stack, const ProxyRoutingLists& lists)>;
using SessionOpener = std::function<Task<common::Result<RunSession>>(std::stop_token ctx, bool ipv6Capable,
                                                                     AdapterHold* hold, EventFunc event,
                                                                     Options options)>;

// One proxy-mode attempt: the session ends in a userspace stack that the local proxy dials
// through. Returns success once ctx is stopped.
common::Status RunProxy(std::stop_token ctx, ProxyAttach attach, Options options);
common::Status runProxyWithOpenSession(std::stop_token ctx, ProxyAttach attach, SessionOpener opener,
                                       Options options);

}  // namespace client
