// src/common/net.h
#pragma once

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

// True when s is an IPv4 or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view s);

}  // namespace common
