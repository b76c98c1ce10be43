// src/authority/host.cpp
#include <boost/asio/ip/address.hpp>

#include <optional>

#include "authority/authority.h"
#include "common/net.h"
#include "common/text.h"

namespace authority {
namespace {

// Reduces a server address in any of several spellings to one bare lower-case host name, so that
// hosts can be compared as plain strings. normalizedAuthorityHost brings the text into URL form,
// urlHostname cuts out the host, and the small helpers reject malformed ports, user information
// and escapes on the way. Nothing is shared between calls, and both a failed parse and a missing
// host end as "".
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
  // An absent port and a lone ":" both pass, as ":443" does; ":44a" does not.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (const char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Percent escapes in a host stand only for non-ASCII bytes (and "%25" in an IPv6 zone);
// ASCII outside the host characters is refused.
std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A first digit below 8 means an ASCII byte, so "%41" is refused while "%C3" yields the byte
      // 0xC3. "%25" is the one exception and yields "%".
      if (hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) &&
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

// The host of a "scheme://authority/..." URL with any port and IPv6 brackets removed; ""
// when the URL has no authority; nothing when it does not parse.
std::optional<std::string> urlHostname(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so that a ":", "?", "/" or "@" behind the "#" cannot affect the later
  // splits.
  url = url.substr(0, url.find('#'));
  // The scheme: a letter, then letters, digits, "+", "-", ".", up to the first ":".
  std::size_t i = 0;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  std::string_view rest;
  if (i < url.size() && url[i] == ':') {
    if (i == 0) return std::nullopt;
    rest = url.substr(i + 1);
  } else {
    // No scheme: a relative reference whose first segment must not hold a colon.
    rest = url;
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || rest.starts_with("///")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" ends the user information, so "a@b@host" gives "host"; validUserinfo permits the
  // earlier "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // Brackets are handled before the port because an IPv6 address has colons of its own: in
  // "[::1]:443" the "]" is at 4, leaving ":443" as the port and "::1" as the host.
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    host = host.substr(0, colon);
  }
  return unescapeHost(host);
}

}  // namespace

std::string normalizedAuthorityHost(std::string_view text) {
  std::string s(common::trimSpace(text));
  if (s.starts_with("vpn://")) s.erase(0, 6);
  if (s.ends_with('/')) s.pop_back();
  if (s.empty()) return {};
  // Without a scheme, urlHostname would take "host:443" for a relative reference and find no
  // authority in it.
  if (s.find("://") == std::string::npos) s.insert(0, "zr://");
  const auto parsed = urlHostname(s);
  if (!parsed) return {};
  std::string host(common::trimSpace(*parsed));
  // The text parsed but held no host, so it is tried once more as plain host:port, without the
  // scheme added above.
  if (host.empty()) {
    std::string_view t = s;
    if (t.starts_with("zr://")) t.remove_prefix(5);
    if (const auto h = common::splitHostPort(t)) host = std::string(h->host);
  }
  // "example.org." and "example.org" name the same host in DNS, so the root dot must not make them
  // differ.
  if (host.ends_with('.')) host.pop_back();
  host = common::toLowerUnicode(host);
  // unescapeHost lets brackets through, so strays at either end are stripped here; a host of
  // nothing but brackets counts as none.
  const auto first = host.find_first_not_of("[]");
  if (first == std::string::npos) return {};
  const auto last = host.find_last_not_of("[]");
  return host.substr(first, last - first + 1);
}

bool isIPLiteral(std::string_view host) { return common::parseIP(host).has_value(); }

}  // namespace authority
