// src/zr/routing_policy.cpp
#include "zr/routing_policy.h"

#include <re2/re2.h>

#include <unordered_set>

#include "common/text.h"

namespace zr {

namespace {

constexpr std::size_t kMaxPatternChars = 256;
constexpr int kMaxNameDepth = 8;

bool isDirectTag(const RouteRule& r) { return common::equalFold(common::trimSpace(r.OutboundTag), "direct"); }

std::size_t utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool endsWithLabel(std::string_view name, std::string_view value) {
  return name.size() > value.size() && name.ends_with(value) && name[name.size() - value.size() - 1] == '.';
}

void addMatcher(std::vector<directDomainMatcher>& out, std::string_view raw) {
  const std::string entry = common::toLowerUnicode(common::trimSpace(raw));
  if (entry.empty()) return;
  const std::string_view e = entry;
  const auto plain = [&](const char* kind, std::string_view value) {
    out.push_back({kind, std::string(value), nullptr});
  };
  if (e.starts_with(".")) return plain("suffix", e.substr(1));
  if (e.starts_with("*.")) return plain("wildcard", e.substr(2));
  if (e.starts_with("domain:")) return plain("suffix", e.substr(7));
  if (e.starts_with("suffix:")) return plain("suffix", e.substr(7));
  if (e.starts_with("regexp:")) {
    const std::string_view pattern = e.substr(7);
    if (pattern.empty() || utf8Chars(pattern) > kMaxPatternChars) return;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re->ok()) return;
    out.push_back({"regexp", std::string(), std::move(re)});
    return;
  }
  plain("exact", e);
}

bool matches(const directDomainMatchers& list, std::string_view name) {
  for (const auto& m : list.matchers) {
    bool hit = false;
    if (m.kind == "regexp") {
      hit = RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *m.regexp);
    } else if (m.kind == "wildcard") {
      hit = endsWithLabel(name, m.value);
    } else {  // "suffix" and "exact" test the same
      hit = name == m.value || endsWithLabel(name, m.value);
    }
    if (hit) return true;
  }
  return false;
}

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

directDomainMatchers buildDirectMatchers(const RoutingPolicy& policy) {
  directDomainMatchers out;
  for (const auto& d : policy.DirectDomains) addMatcher(out.matchers, d);
  for (const auto& r : policy.Rules) {
    if (!isDirectTag(r)) continue;
    for (const auto& d : r.Domain) addMatcher(out.matchers, d);
  }
  return out;
}

void PrepareMatchers(RoutingPolicy& policy) {
  policy.directMatchers.list = std::make_shared<const directDomainMatchers>(buildDirectMatchers(policy));
}

bool MatchesDirectDomain(const RoutingPolicy& policy, std::string_view name) {
  std::string n = common::toLowerUnicode(common::trimSpace(name));
  const auto first = n.find_first_not_of('.');
  if (first == std::string::npos) return false;
  n = n.substr(first, n.find_last_not_of('.') - first + 1);
  if (policy.directMatchers.list) return matches(*policy.directMatchers.list, n);
  return matches(buildDirectMatchers(policy), n);
}

std::vector<std::string> DirectIPRoutes(const RoutingPolicy& policy) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::vector<std::string>& list) {
    for (const auto& e : list) {
      std::string v = common::toLower(common::trimSpace(e));
      if (v.empty() || !seen.insert(v).second) continue;
      out.push_back(std::move(v));
    }
  };
  add(policy.DirectIPs);
  for (const auto& r : policy.Rules) {
    if (isDirectTag(r)) add(r.IP);
  }
  return out;
}

DNSName dnsReadName(std::span<const std::uint8_t> packet, std::size_t msgOffset, std::size_t pos, int depth) {
  if (depth >= kMaxNameDepth) return {};
  std::string name;
  const auto append = [&](std::string_view part) {
    if (!name.empty()) name += '.';
    name += part;
    return name.size() <= kMaxDNSNameLength;
  };
  while (pos < packet.size()) {
    const std::uint8_t len = packet[pos];
    if (len == 0) return {std::move(name), pos + 1, true};
    if (len >= 192) {
      if (pos + 1 >= packet.size()) return {};
      const std::size_t target = msgOffset + (static_cast<std::size_t>(len & 0x3F) << 8 | packet[pos + 1]);
      auto rest = dnsReadName(packet, msgOffset, target, depth + 1);
      if (!rest.ok) return {};
      if (!rest.name.empty() && !append(rest.name)) return {};
      return {std::move(name), pos + 2, true};
    }
    if (len >= 64) return {};
    if (pos + 1 + len > packet.size()) return {};
    if (!append({reinterpret_cast<const char*>(packet.data() + pos + 1), len})) return {};
    pos += 1 + len;
  }
  return {};
}

DNSAnswer dnsAnswerARecords(std::span<const std::uint8_t> p) {
  if (p.size() < 28 || p[0] >> 4 != 4) return {};
  const std::size_t h = 4u * (p[0] & 0x0F);
  if (h < 20 || p.size() < h + 20) return {};
  if (be16(p, h) != 53 && be16(p, h + 2) != 53) return {};
  std::size_t msg = 0;
  if (p[9] == 17) {
    msg = h + 8;
  } else if (p[9] == 6) {
    if (p.size() < h + 13) return {};
    const std::size_t off = p[h + 12] >> 4;
    if (off < 5) return {};
    msg = h + 4 * off + 2;
    if (msg > p.size()) return {};
  } else {
    return {};
  }
  if (p.size() < msg + 12 || (p[msg + 2] & 0x80) == 0) return {};
  const std::size_t qd = be16(p, msg + 4);
  const std::size_t an = be16(p, msg + 6);
  std::size_t pos = msg + 12;
  DNSAnswer out;
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = dnsReadName(p, msg, pos);
    if (!q.ok || q.next + 4 > p.size()) return {};
    if (i == 0) out.name = std::move(q.name);
    pos = q.next + 4;
  }
  if (out.name.empty()) return {};
  for (std::size_t i = 0; i < an; ++i) {
    auto owner = dnsReadName(p, msg, pos);
    if (!owner.ok || owner.next + 10 > p.size()) break;
    const std::size_t r = owner.next;
    const std::size_t dataLen = be16(p, r + 8);
    if (r + 10 + dataLen > p.size()) break;
    if (be16(p, r) == 1 && be16(p, r + 2) == 1 && dataLen == 4) {
      out.addresses.push_back(std::to_string(p[r + 10]) + "." + std::to_string(p[r + 11]) + "." +
                              std::to_string(p[r + 12]) + "." + std::to_string(p[r + 13]));
    }
    pos = r + 10 + dataLen;
  }
  return out;
}

DirectDNSAnswer DNSAnswerForDirectRouting(const RoutingPolicy& policy, std::span<const std::uint8_t> packet) {
  auto a = dnsAnswerARecords(packet);
  if (a.name.empty() || a.addresses.empty()) return {};
  const bool direct = MatchesDirectDomain(policy, a.name);
  return {std::move(a.name), direct, std::move(a.addresses)};
}

}  // namespace zr
