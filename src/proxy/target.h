// src/proxy/target.h
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proxy/policy.h"

namespace proxy {

// A parsed destination: a normalised name or an IPv4 address.
struct target {
  std::string raw;
  std::string name;                                 // empty for an address
  std::optional<boost::asio::ip::address_v4> addr;  // empty for a name
  std::uint16_t port = 0;
  std::string hostPort() const;
};

common::Result<target> parseTarget(std::string_view host, std::uint16_t port);
// Trim, lower case, one trailing dot removed.
std::string normalizeName(std::string_view name);
bool validName(std::string_view name);

// Tunnel or direct for a parsed destination; tunnelDNS are the attached tunnel's servers.
bool isDirect(const target& t, const std::vector<boost::asio::ip::address_v4>& tunnelDNS,
              const PolicyPtr& policy);
// Whether an address a name resolved to may be dialled directly.
bool directResolved(const boost::asio::ip::address& addr,
                    const std::vector<boost::asio::ip::address_v4>& tunnelDNS, const PolicyPtr& policy);
bool publicUnicast(const boost::asio::ip::address& addr);

// Host and port of a proxy request target with a default port (CONNECT, absolute URLs).
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};
common::Result<HostAndPort> splitHostPortDefault(std::string_view text, std::uint16_t defaultPort);

}  // namespace proxy
