// src/app/conversions.cpp
#include "app/conversions.h"

#include <type_traits>

#include "common/text.h"

namespace app {
namespace {

// The fields both profile records share, copied by name.
template <typename To, typename From>
void copyAccountFields(To& to, const From& from) {
  to.Username = from.Username;
  to.ExpiresAt = from.ExpiresAt;
  to.MaxConnections = from.MaxConnections;
  to.ActiveSessions = from.ActiveSessions;
  to.RegisteredDevices = from.RegisteredDevices;
  to.TrafficLimitBytes = from.TrafficLimitBytes;
  to.TrafficUsedBytes = from.TrafficUsedBytes;
  to.TrafficRemainingBytes = from.TrafficRemainingBytes;
  to.SessionUploadedBytes = from.SessionUploadedBytes;
  to.SessionDownloadedBytes = from.SessionDownloadedBytes;
  to.Transport = from.Transport;
  to.Cipher = from.Cipher;
  to.SupportPort = static_cast<decltype(to.SupportPort)>(from.SupportPort);
  to.SupportURL = from.SupportURL;
  to.SubscriptionURL = from.SubscriptionURL;
  to.CurrentTariffName = from.CurrentTariffName;
  to.CurrentTariffDays = static_cast<decltype(to.CurrentTariffDays)>(from.CurrentTariffDays);
  to.PersonalPromoCode = from.PersonalPromoCode;
  to.ReferralLink = from.ReferralLink;
  to.ReferralBalance = from.ReferralBalance;
  to.ServiceName = from.ServiceName;
  to.ConnectionBlocked = from.ConnectionBlocked;
  to.ConnectionBlockedReason = from.ConnectionBlockedReason;
  to.ConnectionBlockedCode = from.ConnectionBlockedCode;
  to.ServerCaps = from.ServerCaps;
}

template <typename To, typename From>
void copyNodeFields(To& to, const From& from) {
  to.ID = from.ID;
  to.Name = from.Name;
  to.Host = from.Host;
  to.ControlPort = static_cast<decltype(to.ControlPort)>(from.ControlPort);
  to.MaxClients = static_cast<decltype(to.MaxClients)>(from.MaxClients);
  to.ActiveSessions = static_cast<decltype(to.ActiveSessions)>(from.ActiveSessions);
  to.LoadPercent = static_cast<decltype(to.LoadPercent)>(from.LoadPercent);
  to.Online = from.Online;
  to.ServerCaps = from.ServerCaps;
  to.WiFi = from.WiFi;
  to.AutoFallbackOnly = from.AutoFallbackOnly;
  for (const auto& f : from.Fallbacks) {
    typename std::decay_t<decltype(to.Fallbacks)>::value_type e;
    e.Host = f.Host;
    e.ControlPort = static_cast<decltype(e.ControlPort)>(f.ControlPort);
    e.ServerCaps = f.ServerCaps;
    to.Fallbacks.push_back(std::move(e));
  }
}

}  // namespace

std::vector<profiledb::Node> profileNodes(const std::vector<zr::Node>& nodes) {
  std::vector<profiledb::Node> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) copyNodeFields(out.emplace_back(), n);
  return out;
}

std::vector<zr::Node> cachedZRNodes(const std::vector<profiledb::Node>& nodes) {
  std::vector<zr::Node> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) copyNodeFields(out.emplace_back(), n);
  return out;
}

profiledb::ProfileInfo profileInfo(const zr::Profile& profile) {
  profiledb::ProfileInfo info;
  copyAccountFields(info, profile);
  info.Nodes = profileNodes(profile.Nodes);
  return info;
}

std::optional<zr::Profile> cachedZRProfile(const profiledb::Profile& profile) {
  if (common::trimSpace(profile.Username).empty() && common::trimSpace(profile.ServiceName).empty() &&
      profile.Nodes.empty()) {
    return std::nullopt;
  }
  zr::Profile p;
  copyAccountFields(p, profile);
  p.PromoCode = profile.Code();
  p.Nodes = cachedZRNodes(profile.Nodes);
  return p;
}

}  // namespace app
