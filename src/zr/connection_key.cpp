// src/zr/connection_key.cpp
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/text.h"
#include "zr/records.h"

namespace zr {

namespace {

// The host and port of a URL's authority as written: what follows its last "@".
std::string_view authorityHostPort(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view auth = url.substr(start + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  return auth;
}

// The port text of a URL's authority, when the authority has one: everything after the
// first colon outside brackets, so that a second colon makes it no number.
std::optional<std::string_view> authorityPort(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return std::nullopt;
  std::string_view auth = authorityHostPort(url);
  if (auto close = auth.rfind(']'); close != std::string_view::npos) auth.remove_prefix(close + 1);
  const auto colon = auth.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return auth.substr(colon + 1);
}

}  // namespace

common::Result<Config> ParseConfig(std::string_view key) {
  std::string text(key);
  if (text.find("://") == std::string::npos) text = "vpn://" + text;
  // A port that is not all digits is a parse error of the URL itself.
  if (auto port = authorityPort(text);
      port && !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return common::Errorf("parse {}: invalid port {} after host", common::quote(text),
                          common::quote(":" + std::string(*port)));
  }

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return common::Errorf("parse {}: {}", common::quote(text), parsed.error().message());
  }
  const boost::urls::url_view u = *parsed;
  const auto scheme = u.scheme();
  const std::string host = u.host_address();
  // A stray "@" lets the URL grammar read another host than the one after the last "@".
  if (!(common::equalFold(scheme, "vpn") || common::equalFold(scheme, "zr")) || host.empty() ||
      u.port().empty() || u.encoded_host_and_port() != authorityHostPort(text)) {
    return common::Error("invalid vpn connection string");
  }
  const std::string_view portText = u.port();
  int port = 0;
  const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port < 1 || port > 65535) {
    return common::Error("invalid control port");
  }
  std::string token = u.path();
  if (!token.empty() && token.front() == '/') token.erase(0, 1);
  if (token.empty()) return common::Error("missing profile token");

  Config cfg;
  cfg.Host = host;
  cfg.ControlPort = port;
  cfg.Secret = std::move(token);
  return cfg;
}

std::string Config::DialHost() const {
  if (auto d = common::trimSpace(DialAddr); !d.empty()) return std::string(d);
  return std::string(common::trimSpace(Host));
}

Config Config::ForNode(const Node& node) const {
  Config out = *this;
  if (auto h = common::trimSpace(node.Host); !h.empty()) {
    out.Host = std::string(h);
    out.DialAddr.clear();
  }
  // A port the key could not have held is no port for this Config.
  if (node.ControlPort > 0 && node.ControlPort <= 65535) out.ControlPort = static_cast<int>(node.ControlPort);
  out.NodeID = std::string(common::trimSpace(node.ID));
  return out;
}

}  // namespace zr
