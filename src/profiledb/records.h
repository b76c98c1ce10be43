// src/profiledb/records.h
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profiledb/timestamp.h"

namespace profiledb {

// An alternative address of a node; kept as the provider sent it.
struct NodeEndpoint {
  std::string Host;
  std::int64_t ControlPort = 0;
  std::vector<std::string> ServerCaps;

  bool operator==(const NodeEndpoint&) const = default;
};

struct Node {
  std::string ID;  // unique within a profile, compared exactly
  std::string Name;
  std::string Host;  // without scheme, port or brackets
  std::int64_t ControlPort = 0;
  std::int64_t MaxClients = 0;
  std::int64_t ActiveSessions = 0;
  std::int64_t LoadPercent = 0;
  bool Online = false;
  std::vector<std::string> ServerCaps;
  std::string WiFi;
  bool AutoFallbackOnly = false;
  std::vector<NodeEndpoint> Fallbacks;

  bool operator==(const Node&) const = default;
};

// The user's routing choices for one profile.
struct ClientRoutingSettings {
  std::string DNSServersText;
  std::string TransportPreference;
  bool UseServerRouting = false;
  bool ClientDirectCoreEnabled = false;
  bool ClientDirectTCPEnabled = false;  // stored as clientDirectTCPBetaEnabled
  bool AutoReconnectEnabled = false;
  bool AutoReconnectConfigured = false;
  bool TorrentBypassEnabled = false;
  bool TorrentBypassConfigured = false;
  std::string SplitTunnelMode;
  std::vector<std::string> SplitTunnelApps;

  // The servers of DNSServersText in typed order; addresses are not checked here.
  std::vector<std::string> DNSServers() const;
  bool operator==(const ClientRoutingSettings&) const = default;
};

struct Profile {
  std::string ID;
  std::string Server;
  std::string PromoCode;
  std::string Secret;  // older name of the token, only ever read
  std::string Username;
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
  std::string SelectedNodeID;  // empty = automatic choice
  bool SelectedNodeExplicit = false;
  ClientRoutingSettings ClientRouting;
  bool ClientRoutingConfigured = false;
  Timestamp LastFetchedAt;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  // The token: PromoCode, or Secret when PromoCode is empty.
  std::string Code() const;
  // "<Username> @ <Server>", or "<Code()> @ <Server>" without a user name.
  std::string Label() const;
  bool operator==(const Profile&) const = default;
};

// A fresh copy of the provider's data handed to the store; never written as it is.
struct ProfileInfo {
  std::string Username;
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
};

}  // namespace profiledb
