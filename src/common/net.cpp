// src/common/net.cpp
#include "common/net.h"

#include <boost/asio/ip/address.hpp>

namespace common {

// Builds and splits host and port text and decides what counts as an IP address. parseIP is the
// strict gate that parseIPv4 and isIPLiteral go through. splitHostPort copies nothing: its parts
// are views into the caller's text, which must outlive them.
std::string joinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::optional<HostPort> splitHostPort(std::string_view hp) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    // The last colon must directly follow the bracket: in "[::1]:443" they sit at 4 and 5. A bare
    // "[::1]" fails, as its last colon is inside.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hp.substr(1, close - 1);
    if (hp.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (hp.find(']', close + 1) != std::string_view::npos) return std::nullopt;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (hp.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  return HostPort{host, hp.substr(colon + 1)};
}

std::optional<boost::asio::ip::address> parseIP(std::string_view s) {
  if (s.empty() || s.find_first_of("[] \t\r\n") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // Only IPv4 is compared with its printed form. IPv6 has several valid spellings:
  // "0:0:0:0:0:0:0:1" prints as "::1".
  if (addr.is_v4() && addr.to_string() != s) return std::nullopt;
  return addr;
}

std::optional<boost::asio::ip::address_v4> parseIPv4(std::string_view s) {
  const auto addr = parseIP(s);
  if (!addr || !addr->is_v4()) return std::nullopt;
  return addr->to_v4();
}

std::optional<boost::asio::ip::address_v4> ipv4Of(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

// parseIP accepts a zone, as in "fe80::1%1", so it is ruled out here.
bool isIPLiteral(std::string_view s) { return parseIP(s) && s.find('%') == std::string_view::npos; }

}  // namespace common
