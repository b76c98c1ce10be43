// src/proxy/target.cpp
#include "proxy/target.h"

#include <charconv>

#include "common/net.h"
#include "common/text.h"
#include "proxy/errors.h"

namespace proxy {

namespace ip = boost::asio::ip;

namespace {

bool inNet(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool isPrivate(std::uint32_t a) {
  return inNet(a, 0x0a000000, 8) || inNet(a, 0xac100000, 12) || inNet(a, 0xc0a80000, 16);
}

bool isLoopback(std::uint32_t a) { return inNet(a, 0x7f000000, 8); }
bool isLinkLocal(std::uint32_t a) { return inNet(a, 0xa9fe0000, 16); }
bool isMulticast(std::uint32_t a) { return inNet(a, 0xe0000000, 4); }

bool listed(const ip::address_v4& a, const std::vector<ip::address_v4>& list) {
  for (const auto& d : list) {
    if (d == a) return true;
  }
  return false;
}

}  // namespace

std::string target::hostPort() const {
  return (addr ? addr->to_string() : name) + ":" + std::to_string(port);
}

std::string normalizeName(std::string_view name) {
  std::string n = common::toLower(common::trimSpace(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

common::Result<target> parseTarget(std::string_view host, std::uint16_t port) {
  std::string_view h = common::trimSpace(host);
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  target t;
  t.raw = std::string(host);
  t.port = port;
  if (const auto a = common::parseIP(h)) {
    const auto u = unmap(*a);
    if (!u.is_v4()) return ErrAddressType;
    if (u.to_v4().to_uint() == 0) return ErrInvalidName;
    t.addr = u.to_v4();
    return t;
  }
  t.name = normalizeName(h);
  if (!validName(t.name)) return ErrInvalidName;
  return t;
}

bool isDirect(const target& t, const std::vector<ip::address_v4>& tunnelDNS, const PolicyPtr& policy) {
  if (!t.addr) {
    if (t.name == "localhost" || t.name.ends_with(".localhost")) return true;
    return DirectHost(policy, t.name);
  }
  if (listed(*t.addr, tunnelDNS)) return false;
  const auto v = t.addr->to_uint();
  if (isLoopback(v) || isPrivate(v) || isLinkLocal(v) || isMulticast(v)) return true;
  return DirectIP(policy, ip::address(*t.addr));
}

bool publicUnicast(const ip::address& addr) {
  const auto u = unmap(addr);
  if (!u.is_v4()) return false;
  const auto v = u.to_v4().to_uint();
  return !(isLoopback(v) || v == 0 || isPrivate(v) || isLinkLocal(v) || inNet(v, 0xe0000000, 24) ||
           isMulticast(v) || inNet(v, 0x64400000, 10) || inNet(v, 0, 8) || inNet(v, 0xf0000000, 4));
}

bool directResolved(const ip::address& addr, const std::vector<ip::address_v4>& tunnelDNS,
                    const PolicyPtr& policy) {
  const auto u = unmap(addr);
  if (!publicUnicast(u)) return false;
  if (listed(u.to_v4(), tunnelDNS)) return false;
  return DirectIP(policy, u);
}

common::Result<HostAndPort> splitHostPortDefault(std::string_view text, std::uint16_t defaultPort) {
  const std::string_view s = common::trimSpace(text);
  if (s.empty()) return ErrInvalidName;
  HostAndPort out;
  std::string_view portText;
  const auto colon = s.rfind(':');
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return common::Error("address " + std::string(s) + ": missing ']' in address");
    if (close + 1 == s.size()) {
      out.host = std::string(s.substr(1, close - 1));  // missing port
      out.port = defaultPort;
      return out;
    }
    if (s[close + 1] != ':') return common::Error("address " + std::string(s) + ": missing port in address");
    out.host = std::string(s.substr(1, close - 1));
    portText = s.substr(close + 2);
    if (portText.find(':') != std::string_view::npos) {
      return common::Error("address " + std::string(s) + ": too many colons in address");
    }
  } else if (colon == std::string_view::npos) {
    std::string_view h = s;
    if (h.ends_with(']')) h.remove_suffix(1);
    out.host = std::string(h);
    out.port = defaultPort;
    return out;
  } else {
    out.host = std::string(s.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return common::Error("address " + std::string(s) + ": too many colons in address");
    }
    if (out.host.find_first_of("[]") != std::string::npos) {
      return common::Error("address " + std::string(s) + ": unexpected '[' in address");
    }
    portText = s.substr(colon + 1);
  }
  if (portText.empty()) {
    out.port = defaultPort;
    return out;
  }
  unsigned v = 0;
  const auto* end = portText.data() + portText.size();
  auto [p, ec] = std::from_chars(portText.data(), end, v);
  if (ec != std::errc() || p != end || v < 1 || v > 65535 || portText.front() == '+') {
    return common::Error("bad port " + common::quote(portText));
  }
  out.port = static_cast<std::uint16_t>(v);
  return out;
}

}  // namespace proxy
