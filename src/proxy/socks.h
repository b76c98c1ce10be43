// src/proxy/socks.h
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/conn.h"

namespace proxy {

struct socksRequest {
  std::uint8_t command = 0;
  std::string host;  // dotted IPv4 or the name as sent
  std::uint16_t port = 0;
};

// Greeting, method choice and request; writes the method reply and the address-type
// refusal itself. Nothing when the connection is to end.
Task<std::optional<socksRequest>> readSocksRequest(StreamConn& c);

// The reply code for a dial error.
std::uint8_t socksErrorCode(const common::Error& err);
bool isRefused(const common::Error& err);

struct socksDatagram {
  std::string host;
  std::uint16_t port = 0;
  std::span<const std::uint8_t> payload;
};
// The SOCKS5 UDP header; nothing for a datagram to drop.
std::optional<socksDatagram> parseSocksUDP(std::span<const std::uint8_t> d);
// Empty when the reply is to be dropped.
std::vector<std::uint8_t> buildSocksUDP(const std::string& host, std::uint16_t port,
                                        std::span<const std::uint8_t> payload);

}  // namespace proxy
