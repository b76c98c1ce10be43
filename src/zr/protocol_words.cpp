// src/zr/protocol_words.cpp
#include <array>

#include "common/text.h"
#include "zr/records.h"

namespace zr {
namespace {

// Normalizes the transport and cipher words of server responses and settings, and builds a Profile
// from a response. Those words are trimmed and lowercased, and an unknown one becomes a default,
// not an error. Capability and feature lookups share one list search that ignores case, and the
// Profile methods tell expired access from other blocks.
constexpr std::array<std::string_view, 5> kTransports{"ws", "tcp", "udp", "quic", "https"};

bool isTransport(std::string_view w) {
  for (auto t : kTransports) {
    if (w == t) return true;
  }
  return false;
}

// List entries are trimmed but name is not, so callers must pass it without surrounding spaces.
bool containsFold(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& e : list) {
    if (common::equalFold(common::trimSpace(e), name)) return true;
  }
  return false;
}

}  // namespace

// An unknown word, "auto" included, becomes "udp", so the result is a concrete transport.
std::string profileTransport(const ControlResponse& resp) {
  auto t = common::toLower(common::trimSpace(resp.Transport));
  return isTransport(t) ? t : "udp";
}

std::string normalizeTransportPreference(std::string_view pref) {
  auto t = common::toLower(common::trimSpace(pref));
  // "auto" is not in kTransports; it comes back through the default, just as empty or misspelt
  // words do.
  return isTransport(t) ? t : "auto";
}

// The fallback is returned as given, without being normalized itself.
std::string normalizeCipher(std::string_view name, std::string_view fallback) {
  const auto c = common::toLower(common::trimSpace(name));
  if (c == "aes-128-gcm") return c;
  if (c == "chacha" || c == "chacha20poly1305" || c == "chacha20-poly1305") {
    return "chacha20-poly1305";
  }
  return std::string(fallback);
}

bool hasServerCapability(const std::vector<std::string>& caps, std::string_view name) {
  return containsFold(caps, name);
}

bool containsFeature(const std::vector<std::string>& features, std::string_view name) {
  return containsFold(features, name);
}

Profile profileFromResponse(const ControlResponse& r) {
  Profile p;
  p.Username = r.Username;
  p.PromoCode = r.PromoCode;
  p.ExpiresAt = r.ExpiresAt;
  p.MaxConnections = r.MaxConnections;
  p.ActiveSessions = r.ActiveSessions;
  p.RegisteredDevices = r.RegisteredDevices;
  p.TrafficLimitBytes = r.TrafficLimitBytes;
  p.TrafficUsedBytes = r.TrafficUsedBytes;
  p.TrafficRemainingBytes = r.TrafficRemainingBytes;
  p.SessionUploadedBytes = r.SessionUploadedBytes;
  p.SessionDownloadedBytes = r.SessionDownloadedBytes;
  // Transport and cipher are the only fields normalized here; the others are passed on as
  // received.
  p.Transport = profileTransport(r);
  p.Cipher = normalizeCipher(r.Cipher, "aes-128-gcm");
  p.SupportPort = r.SupportPort;
  p.SupportURL = r.SupportURL;
  p.SubscriptionURL = r.SubscriptionURL;
  p.CurrentTariffName = r.CurrentTariffName;
  p.CurrentTariffDays = r.CurrentTariffDays;
  p.PersonalPromoCode = r.PersonalPromoCode;
  p.ReferralLink = r.ReferralLink;
  p.ReferralBalance = r.ReferralBalance;
  p.ServiceName = r.ServiceName;
  p.ConnectionBlocked = r.ConnectionBlocked;
  p.ConnectionBlockedReason = r.ConnectionBlockedReason;
  p.ConnectionBlockedCode = r.ConnectionBlockedCode;
  p.ServerCaps = r.ServerCaps;
  p.Nodes = r.Nodes;
  return p;
}

bool Profile::AccessExpired() const {
  // This code is enough even when ConnectionBlocked is false, while the reason text counts only
  // for a blocked connection.
  if (ConnectionBlockedCode == "access_expired") return true;
  if (!ConnectionBlocked) return false;
  // Lowering must cover Cyrillic for "Истёк" to match. It does not merge ё with е, hence both
  // spellings.
  const auto reason = common::toLowerUnicode(ConnectionBlockedReason);
  for (std::string_view w : {"истёк", "истек", "expired"}) {
    if (reason.find(w) != std::string::npos) return true;
  }
  return false;
}

// Expired access is not a refusal, so the two answers are never true together.
bool Profile::ConnectionRefused() const { return ConnectionBlocked && !AccessExpired(); }

}  // namespace zr
