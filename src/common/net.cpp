// src/common/net.cpp
#include "common/net.h"

#include <boost/asio/ip/address.hpp>

namespace common {

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool isIPLiteral(std::string_view s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec && s.find('%') == std::string_view::npos;
}

}  // namespace common
