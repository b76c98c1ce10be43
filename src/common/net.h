// src/common/net.h
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// host:port with brackets around an IPv6 host, as %v prints an address.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// True when s is an IPv4 or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view s);

}  // namespace common
