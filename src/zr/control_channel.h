// src/zr/control_channel.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "zr/records.h"

namespace zr {

inline constexpr std::uint16_t kControlTCPPort = 8603;
inline constexpr std::string_view kControlWSPath = "/api/v3/sync/channel";
inline constexpr auto kControlTimeout = std::chrono::seconds(10);

// One sealed request and its response on a fresh connection.
boost::asio::awaitable<common::Result<ControlResponse>> aeadControl(Config cfg, ControlRequest req);

// Exchanges the profile token for the account's profile.
boost::asio::awaitable<common::Result<Profile>> FetchProfile(Config cfg);

// The client capabilities every request carries.
inline const std::vector<std::string> kBaseClientCaps{"node_endpoints_v1"};

namespace detail {
// Test hooks: the ports the carriers dial (the protocol fixes 8603 and 443).
void setControlPortsForTesting(std::uint16_t tcpPort, std::uint16_t wsPort);
// The TLS port in use (443 unless a test moved it); the HTTPS Split control dials it too.
std::uint16_t controlTLSPort();
}  // namespace detail

}  // namespace zr
