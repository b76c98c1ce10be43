// src/app/conversions.cpp
#include "app/conversions.h"

#include "profiledb/account_fields.h"

#include <type_traits>

#include "common/text.h"

namespace app {
namespace {

// Translates profiles and nodes between the provider's record types and the store's. One template
// copies nodes in both directions, so a field named in it must exist on both sides, and the casts
// bridge differing number types. Fallbacks are appended, so the target has to start without any;
// profileNodes and cachedZRNodes see to that by filling elements they have just created.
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
    // The element type comes from the target's own list, which lets the same loop serve both
    // directions.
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
  profiledb::copyAccountFields(info, profile);
  info.Nodes = profileNodes(profile.Nodes);
  return info;
}

std::optional<zr::Profile> cachedZRProfile(const profiledb::Profile& profile) {
  // All three must be missing: a profile with nodes but blank names is still converted. Names made
  // only of spaces count as missing.
  if (common::trimSpace(profile.Username).empty() && common::trimSpace(profile.ServiceName).empty() &&
      profile.Nodes.empty()) {
    return std::nullopt;
  }
  zr::Profile p;
  profiledb::copyAccountFields(p, profile);
  p.PromoCode = profile.Code();
  p.Nodes = cachedZRNodes(profile.Nodes);
  return p;
}

}  // namespace app
