// src/sysproxy/recognise.cpp
// How the client's own settings are recognised, and the value encodings they are read from.
#include <charconv>

#include "common/text.h"
#include "sysproxy/sysproxy.h"

namespace sysproxy {
namespace {

void appendUTF16(std::string& out, std::uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// One code point from UTF-8 at s[i]; an invalid byte reads as U+FFFD.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto [r, n] = common::decodeRune(s.substr(i));
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

std::uint32_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

std::string_view trimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string_view kOverride =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

std::vector<std::string> proxyServerAddrs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(';', start), text.size());
    std::string_view part = common::trimSpace(text.substr(start, end - start));
    if (const auto eq = part.find('='); eq != std::string_view::npos) part = common::trimSpace(part.substr(eq + 1));
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

bool serverIsOurs(std::string_view text, std::string_view address) {
  if (address.empty()) return false;
  const auto addrs = proxyServerAddrs(text);
  if (addrs.empty()) return false;
  for (const auto& a : addrs) {
    if (a != address) return false;
  }
  return true;
}

bool localProxyServer(std::string_view text) {
  const auto addrs = proxyServerAddrs(text);
  if (addrs.empty()) return false;
  for (const auto& a : addrs) {
    if (a != addrs.front()) return false;
  }
  constexpr std::string_view prefix = "127.0.0.1:";
  const std::string_view first = addrs.front();
  if (!first.starts_with(prefix)) return false;
  const std::string_view digits = first.substr(prefix.size());
  if (digits.empty() || digits.size() > 5) return false;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1080 && port <= 1099;
}

std::optional<std::string> valueText(const std::optional<Value>& v) {
  if (!v || (v->Type != kRegSz && v->Type != kRegExpandSz)) return std::nullopt;
  const std::string_view d = v->Data;
  std::string out;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
    std::uint32_t u = static_cast<unsigned char>(d[i]) | static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 1])) << 8;
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < d.size()) {
      const std::uint32_t lo =
          static_cast<unsigned char>(d[i + 2]) | static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 3])) << 8;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        common::appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    common::appendUTF8(out, u);
  }
  return out;
}

Value textValue(std::string_view text) {
  Value v;
  v.Type = kRegSz;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = nextCodePoint(text, i);
    if (cp >= 0x10000) {
      appendUTF16(v.Data, 0xD800 + ((cp - 0x10000) >> 10));
      appendUTF16(v.Data, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      appendUTF16(v.Data, cp);
    }
  }
  appendUTF16(v.Data, 0);
  return v;
}

Value dwordValue(std::uint32_t x) {
  Value v;
  v.Type = kRegDword;
  for (int i = 0; i < 4; ++i) v.Data += static_cast<char>((x >> (8 * i)) & 0xFF);
  return v;
}

std::optional<ConnStrings> connStrings(std::string_view d) {
  if (d.size() < 16) return std::nullopt;
  const std::uint64_t l1 = le32(d, 12);
  if (l1 > d.size() - 16) return std::nullopt;
  ConnStrings out;
  out.server = std::string(trimZeros(d.substr(16, l1)));
  const std::size_t at = 16 + l1;
  if (d.size() - at < 4) return std::nullopt;
  const std::uint64_t l2 = le32(d, at);
  if (l2 > d.size() - at - 4) return std::nullopt;
  out.bypass = std::string(trimZeros(d.substr(at + 4, l2)));
  return out;
}

}  // namespace sysproxy
