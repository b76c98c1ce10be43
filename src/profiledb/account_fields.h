// src/profiledb/account_fields.h
#pragma once

namespace profiledb {

// The account fields that the provider's profile, the stored profile and ProfileInfo share
// by name (everything but the token, the nodes and the store's own fields).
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

}  // namespace profiledb
