// src/common/net.h
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// host:port with brackets around an IPv6 host, as %v prints an address.
std::string joinHostPort(std::string_view host, std::uint16_t port);

struct HostPort {
  std::string_view host;
  std::string_view port;
};
// "host:port" or "[host]:port" split as the system's address parser does: exactly one colon
// outside brackets; nothing when the text is not of that form. The port is not checked.
std::optional<HostPort> splitHostPort(std::string_view hp);

// An IPv4 or IPv6 literal, read alike on every platform: IPv4 only as the dotted quad that
// reads back as written (Windows' parser also takes "127.1", hexadecimal and octal parts and
// a trailing ":port"), IPv6 without brackets. Anything else is not an address.
std::optional<boost::asio::ip::address> parseIP(std::string_view s);
// The same, for IPv4 alone.
std::optional<boost::asio::ip::address_v4> parseIPv4(std::string_view s);
// The address as IPv4, unmapping ::ffff:a.b.c.d; none for other IPv6 addresses.
std::optional<boost::asio::ip::address_v4> ipv4Of(const boost::asio::ip::address& a);

// True when s is an IPv4 or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view s);

}  // namespace common
