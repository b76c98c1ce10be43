// src/zr/routing_policy.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zr/records.h"

namespace re2 {
class RE2;
}

namespace zr {

struct directDomainMatcher {
  std::string kind;   // "exact", "suffix", "wildcard" or "regexp"
  std::string value;  // empty for "regexp"
  std::shared_ptr<const re2::RE2> regexp;
};

struct directDomainMatchers {
  std::vector<directDomainMatcher> matchers;
};

// Builds the matchers of DirectDomains and of the direct rules' domains, in that order.
directDomainMatchers buildDirectMatchers(const RoutingPolicy& policy);
// Stores the matchers in the policy; done once before the policy is shared.
void PrepareMatchers(RoutingPolicy& policy);
bool MatchesDirectDomain(const RoutingPolicy& policy, std::string_view name);

// The addresses and prefixes the provider routes outside the tunnel, as texts: DirectIPs,
// then the IP lists of the direct rules; trimmed, lower-cased, without blanks or repeats.
std::vector<std::string> DirectIPRoutes(const RoutingPolicy& policy);

struct DNSAnswer {
  std::string name;  // the first question's name; empty when the packet is no answer
  std::vector<std::string> addresses;  // every A record, dotted
};
// A DNS response in an IPv4 packet (UDP, or TCP after the length prefix).
DNSAnswer dnsAnswerARecords(std::span<const std::uint8_t> packet);

struct DirectDNSAnswer {
  std::string name;
  bool direct = false;
  std::vector<std::string> addresses;
};
DirectDNSAnswer DNSAnswerForDirectRouting(const RoutingPolicy& policy, std::span<const std::uint8_t> packet);

// Longest name accepted; a longer one is malformed.
inline constexpr std::size_t kMaxDNSNameLength = 255;

struct DNSName {
  std::string name;
  std::size_t next = 0;
  bool ok = false;
};
// Reads a possibly compressed name at pos of the message that starts at msgOffset;
// pointer chains end at depth 8.
DNSName dnsReadName(std::span<const std::uint8_t> packet, std::size_t msgOffset, std::size_t pos, int depth = 0);

}  // namespace zr
