// src/app/links.cpp
#include "app/links.h"

#include "common/bytes.h"
#include "common/net.h"
#include "common/text.h"

namespace app {
namespace {

// Parses connection links and brings server addresses into one comparable form. normalizeServer
// and parseZRLink share the rule for the default port, and launchLink tries each argument with
// parseZRLink until one is accepted.
constexpr std::string_view kDefaultPortSuffix = ":999";

// host:port, or anything with a colon, stays; a bare host gets the default control port.
std::string withDefaultPort(std::string s) {
  if (common::splitHostPort(s) || s.find(':') != std::string::npos) return s;
  return s + std::string(kDefaultPortSuffix);
}

// A query component with its escapes decoded ("+" is a space).
common::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused. "%3A" gives 3 and 10,
      // hence 3 * 16 + 10 = 58, a colon.
      const int hi = i + 2 < s.size() ? common::hexDigitValue(s[i + 1]) : -1;
      const int lo = hi >= 0 ? common::hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        const std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return common::Errorf("invalid URL escape {}", common::quote(bad));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string normalizeServer(std::string_view server) {
  std::string_view s = common::trimSpace(server);
  if (s.starts_with("vpn://")) s.remove_prefix(6);
  if (s.starts_with("zr://")) s.remove_prefix(5);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  return withDefaultPort(std::string(s));
}


common::Result<ConnectRequest> parseZRLink(std::string_view text) {
  std::string_view s = common::trimSpace(text);
  if (s.empty()) return common::Error("empty connection link");
  if (s.starts_with("vpn://")) s.remove_prefix(6);
  if (!s.starts_with("zr://")) return common::Error("connection link must start with zr://");
  s.remove_prefix(5);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return common::Error("connection link has no token");
  std::string_view tokenPart = s.substr(slash + 1);
  if (const auto q = tokenPart.find('?'); q != std::string_view::npos) tokenPart = tokenPart.substr(0, q);
  auto server = queryUnescape(common::trimSpace(s.substr(0, slash)));
  if (!server) return std::move(server).error();
  auto token = queryUnescape(common::trimSpace(tokenPart));
  if (!token) return std::move(token).error();
  if (server->empty() || token->empty()) return common::Error("connection link needs a server and a token");
  ConnectRequest r;
  // The port is added after decoding, so "host%3A443" is seen to have one and stays "host:443".
  r.Server = withDefaultPort(std::move(*server));
  r.SecretKey = std::move(*token);
  return r;
}

std::optional<ConnectRequest> launchLink(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // An argument that does not parse is simply passed over, as ordinary switches may stand before
    // the link.
    if (auto r = parseZRLink(a)) return std::move(*r);
  }
  return std::nullopt;
}

}  // namespace app
