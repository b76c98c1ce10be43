// src/zr/records.h
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace zr {

// What the client needs to reach the provider for one account and, after node selection,
// one node.
struct Node;
// A plain value: ForNode returns a changed copy and leaves the original alone. No JSON form is
// declared for it; ParseConfig builds one from a connection key.
struct Config {
  std::string Host;
  std::string DialAddr;
  // An int, while Node and NodeEndpoint hold the port as the 64-bit integer read from JSON, so a
  // value must be checked for range before it is narrowed into this member.
  int ControlPort = 0;
  std::string Secret;
  std::string NodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  std::vector<std::string> DNSServers;
  bool UseServerRouting = false;
  bool ClientDirectCoreEnabled = false;
  bool ClientDirectTCPEnabled = false;
  bool TorrentBypassEnabled = false;
  bool IPv6Capable = false;

  // DialAddr when set, else Host (both trimmed).
  std::string DialHost() const;
  // A copy aimed at node: its host, port and id replace ours where given.
  Config ForNode(const Node& node) const;

  // Compares each member, the secret and the switches included, so a new member automatically
  // takes part in deciding whether two configurations are the same.
  bool operator==(const Config&) const = default;
};

// Input of encodeControlRequest, which writes Action, Username and SecretKey even when they are
// empty and leaves the other members out when they hold their zero or empty default. An unset
// member is thus absent from the JSON rather than sent as a blank.
struct ControlRequest {
  int ProtocolVersion = 0;
  std::string Action;
  std::string Username;
  std::string SecretKey;
  std::string Secret;
  std::string NodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  std::vector<std::string> DataFeatures;
  std::vector<std::string> ClientCaps;
};

// The provider's integers are 64-bit on the wire; each is checked where its value is used.
struct NodeEndpoint {
  std::string Host;
  std::int64_t ControlPort = 0;
  std::vector<std::string> ServerCaps;
  bool operator==(const NodeEndpoint&) const = default;
};

// Travels both ways: read inside a ControlResponse or alone by decodeNode, written alone by
// encodeNode or inside a profile. The defaults matter, because encoding omits many empty values
// and decoding starts from a default Node: a false Online is left out and reads back as false.
struct Node {
  std::string ID;
  std::string Name;
  std::string Country;
  std::string Host;
  std::int64_t ControlPort = 0;
  std::int64_t MaxClients = 0;
  std::int64_t ActiveSessions = 0;
  std::int64_t LoadPercent = 0;
  bool Online = false;
  std::vector<std::string> ServerCaps;
  bool LocalRoutingEnabled = false;
  bool AutoFallbackOnly = false;
  std::vector<NodeEndpoint> Fallbacks;
  std::string WiFi;
  // Load figures count too: two readings of one node that differ just in ActiveSessions, say 10
  // and 11, compare unequal. Compare ID where identity is what matters.
  bool operator==(const Node&) const = default;
};

struct RouteRule {
  std::string Type;
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  std::string Network;
  // DirectIPRoutes compares this with "direct" after trimming and without regard to case; the IP
  // list of a rule with another tag adds nothing to its result.
  std::string OutboundTag;
  bool operator==(const RouteRule&) const = default;
};

struct RouteOutbound {
  std::string Tag;
  std::string Type;
  bool operator==(const RouteOutbound&) const = default;
};

struct directDomainMatchers;

// The compiled direct-domain matchers of a policy: derived from it, never serialised, and
// not part of its value.
struct PreparedMatchers {
  std::shared_ptr<const directDomainMatchers> list;
  bool operator==(const PreparedMatchers&) const { return true; }
};

struct RoutingPolicy {
  std::int64_t Version = 0;
  std::string DomainStrategy;
  std::vector<std::string> DNSServers;
  std::vector<std::string> DirectDomains;
  std::vector<std::string> ProxyDomains;
  std::vector<std::string> DirectIPs;
  std::vector<std::string> ProxyIPs;
  std::vector<RouteOutbound> Outbounds;
  std::vector<RouteRule> Rules;
  PreparedMatchers directMatchers;
  bool operator==(const RoutingPolicy&) const = default;
};

// Carries account data, session and tunnel parameters, the node list and the routing policy in one
// reply. Many account members have a namesake of the same type in Profile; SessionKey, the tunnel
// members and Routing have none, so code that keeps just a Profile no longer has them.
struct ControlResponse {
  std::int64_t ProtocolVersion = 0;
  bool ControlTLS = false;
  std::string Status;
  std::string Message;
  std::string Username;
  std::string PromoCode;
  std::string ExpiresAt;
  std::int64_t MaxConnections = 0;
  std::int64_t ActiveSessions = 0;
  std::int64_t RegisteredDevices = 0;
  // The byte counters are unsigned, unlike the other counts here, so subtracting a larger one from
  // a smaller one wraps round: 5 - 8 gives 2^64 - 3.
  std::uint64_t TrafficLimitBytes = 0;
  std::uint64_t TrafficUsedBytes = 0;
  std::uint64_t TrafficRemainingBytes = 0;
  std::uint64_t SessionUploadedBytes = 0;
  std::uint64_t SessionDownloadedBytes = 0;
  std::int64_t UDPPort = 0;
  std::int64_t DataPort = 0;
  std::int64_t DataConnCount = 0;
  std::vector<std::string> DataFeatures;
  std::string Transport;
  std::string Cipher;
  std::int64_t SupportPort = 0;
  std::string SupportURL;
  std::string SubscriptionURL;
  std::string CurrentTariffName;
  std::int64_t CurrentTariffDays = 0;
  std::string PersonalPromoCode;
  std::string ReferralLink;
  double ReferralBalance = 0;
  std::string ServiceName;
  bool ConnectionBlocked = false;
  std::string ConnectionBlockedReason;
  std::string ConnectionBlockedCode;
  std::vector<std::string> ServerCaps;
  std::string SessionID;
  std::string SessionKey;
  std::string TunnelIP;
  std::int64_t TunnelMTU = 0;
  bool IPv6Enabled = false;
  std::string TunnelIPv6;
  std::int64_t TunnelIPv6PrefixLength = 0;
  std::vector<Node> Nodes;
  RoutingPolicy Routing;
};

// The account as the client keeps it in memory.
struct Profile {
  std::string Username;
  std::string PromoCode;
  std::string ExpiresAt;
  std::int64_t MaxConnections = 0;
  std::int64_t ActiveSessions = 0;
  std::int64_t RegisteredDevices = 0;
  std::uint64_t TrafficLimitBytes = 0;
  std::uint64_t TrafficUsedBytes = 0;
  std::uint64_t TrafficRemainingBytes = 0;
  std::uint64_t SessionUploadedBytes = 0;
  std::uint64_t SessionDownloadedBytes = 0;
  std::string Transport;
  std::string Cipher;
  std::int64_t SupportPort = 0;
  std::string SupportURL;
  std::string SubscriptionURL;
  std::string CurrentTariffName;
  std::int64_t CurrentTariffDays = 0;
  std::string PersonalPromoCode;
  std::string ReferralLink;
  double ReferralBalance = 0;
  std::string ServiceName;
  bool ConnectionBlocked = false;
  std::string ConnectionBlockedReason;
  std::string ConnectionBlockedCode;
  std::vector<std::string> ServerCaps;
  std::vector<Node> Nodes;

  bool AccessExpired() const;
  bool ConnectionRefused() const;
  // Covers the traffic counters and the load figures of the nodes, so two snapshots of the same
  // account become unequal as soon as one counter moves.
  bool operator==(const Profile&) const = default;
};

// Connection key → Config. Pure.
common::Result<Config> ParseConfig(std::string_view key);

Profile profileFromResponse(const ControlResponse& resp);
std::string profileTransport(const ControlResponse& resp);
std::string normalizeTransportPreference(std::string_view pref);
std::string normalizeCipher(std::string_view name, std::string_view fallback);
bool hasServerCapability(const std::vector<std::string>& caps, std::string_view name);
bool containsFeature(const std::vector<std::string>& features, std::string_view name);

// JSON forms.
std::string encodeControlRequest(const ControlRequest& req);
common::Result<ControlResponse> decodeControlResponse(std::string_view json);
std::string encodeNode(const Node& node);
common::Result<Node> decodeNode(std::string_view json);
std::string encodeRoutingPolicy(const RoutingPolicy& policy);
common::Result<RoutingPolicy> decodeRoutingPolicy(std::string_view json);
// Keys are the field names; nothing is omitted.
std::string encodeProfile(const Profile& profile);

}  // namespace zr
