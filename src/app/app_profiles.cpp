// src/app/app_profiles.cpp
// The profile operations the page calls: add, refresh, delete, node choice, routing.
#include "app/app.h"
#include "app/conversions.h"
#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/links.h"
#include "authority/authority.h"
#include "common/async.h"
#include "common/text.h"
#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "zr/control_channel.h"
#include "zr/node_selection.h"
#include "zr/settings.h"

namespace app {
namespace {

using profiledb::Profile;

// Fetches, stores and edits profiles, then tells the page about the outcome through events.
// SaveProfile checks its input, asks the provider for the profile and hands the answer to the
// store; RefreshProfile sends a stored profile's server and code through that same path.
// SelectNode looks the profile up and checks that the node fits the transport before writing, and
// UpdateRouting does so when https is being switched on. Wi-Fi filtering works on copies on their
// way out, so the store keeps the nodes that are hidden on the current network.
common::Task<common::Result<zr::Profile>> fetchProfile(zr::Config cfg) {
  auto r = co_await zr::FetchProfile(std::move(cfg));
  co_return r;
}

}  // namespace

common::Result<Profile> App::requireProfile(std::string_view id) {
  if (auto p = db_->ByID(common::trimSpace(id))) return std::move(*p);
  return common::Error(profiledb::ErrProfileNotFound);
}

// A request ID that is found wins. An unknown ID is not an error: the search falls through to
// server and token, and the first match in snapshot order is returned.
std::optional<Profile> App::profileForRequest(const ConnectRequest& request) {
  if (!request.ProfileID.empty()) {
    if (auto p = db_->ByID(request.ProfileID)) return p;
  }
  const std::string server = normalizeServer(request.Server);
  const std::string_view token = common::trimSpace(request.SecretKey);
  for (auto& p : db_->Snapshot()) {
    if (normalizeServer(p.Server) == server && p.Code() == token) return std::move(p);
  }
  return std::nullopt;
}

// The profile comes in by value so that its nodes can be moved instead of copied. Only Nodes
// changes: SelectedNodeID may still name a node that was filtered out.
Profile App::visibleProfile(bool onWiFi, Profile profile) {
  if (!onWiFi) return profile;
  std::vector<profiledb::Node> kept;
  for (auto& n : profile.Nodes) {
    if (zr::WiFiPolicyAllows(n.WiFi, true)) kept.push_back(std::move(n));
  }
  profile.Nodes = std::move(kept);
  return profile;
}

std::vector<Profile> App::visibleProfiles() { return visibleProfiles(onWiFiNow()); }

// The network state is a parameter so that one reading serves the whole list and, in SaveProfile,
// the returned profile too.
std::vector<Profile> App::visibleProfiles(bool onWiFi) {
  auto profiles = db_->Snapshot();
  if (!onWiFi) return profiles;
  for (auto& p : profiles) p = visibleProfile(true, std::move(p));
  return profiles;
}

// Builds a throwaway profile with just the capabilities and nodes and runs the node selection on
// it. The chosen node is dropped; only the error, if there is one, matters to the callers.
common::Status App::validateProfileTransportSelection(std::string_view nodeID, std::string_view transport,
                                                      const Profile& profile) {
  zr::Profile p;
  p.ServerCaps = profile.ServerCaps;
  p.Nodes = cachedZRNodes(profile.Nodes);
  auto chosen = zr::SelectNodeForTransport(p, nodeID, onWiFiNow(), transport);
  if (!chosen) return std::move(chosen).error();
  return {};
}

common::Result<SaveProfileResult> App::SaveProfile(const ConnectRequest& request) {
  const std::string server(common::trimSpace(request.Server));
  const std::string token(common::trimSpace(request.SecretKey));
  if (server.empty() || token.empty()) return common::Error(profiledb::ErrServerTokenRequired);

  // This check comes before the fetch, so a server that is refused is not sent the token by this
  // call.
  if (auto st = authority::RequireAuthorizedServerWithClient(server, http()); !st) return std::move(st).error();

  std::string_view rest = server;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.starts_with("vpn://")) rest.remove_prefix(6);
  // A server typed without a port means the provider's default control port, as the
  // store and the links read it; the key grammar itself insists on a port.
  std::string host(rest);
  if (!host.empty() && host.find(':') == std::string::npos && host.find('/') == std::string::npos) host += ":999";
  auto cfg = zr::ParseConfig("vpn://" + host + "/" + token);
  if (!cfg) return std::move(cfg).error();
  cfg->DeviceID = currentDeviceID();
  cfg->ClientVersion = std::string(zr::kClientVersion);

  // The lambda owns a copy of the config and fetchProfile takes it by value, so the coroutine
  // keeps no reference into this stack frame.
  auto fetched = common::runSync<common::Result<zr::Profile>>([c = *cfg]() { return fetchProfile(c); });
  if (!fetched) return std::move(fetched).error();

  // The store gets the trimmed address as it was given, not the form with the added port. A failed
  // fetch returns before this point and leaves the store untouched.
  auto saved = db_->SaveProfileResult(server, token, profileInfo(*fetched));
  if (!saved.status) return std::move(saved.status).error();

  // The event and the answer show the same network's view.
  const bool onWiFi = onWiFiNow();
  emit("zr:profiles", encodeProfiles(visibleProfiles(onWiFi)));
  return SaveProfileResult{visibleProfile(onWiFi, std::move(saved.profile)), saved.wasDuplicate};
}

// The returned profile is SaveProfile's, so it is already filtered for the current network. A
// failure is also logged, with the server but without the code.
common::Result<Profile> App::RefreshProfile(std::string_view id) {
  auto profile = requireProfile(id);
  if (!profile) return std::move(profile).error();
  ConnectRequest req;
  req.Server = profile->Server;
  req.SecretKey = profile->Code();
  req.NodeID = profile->SelectedNodeID;
  auto saved = SaveProfile(req);
  if (!saved) {
    appendLocalDiagnostic("profile refresh failed: server={} error={}", profile->Server, saved.error().message());
    return std::move(saved).error();
  }
  return std::move(saved->Profile);
}

common::Status App::DeleteProfile(std::string_view id) {
  if (auto st = db_->Delete(id); !st) return st;
  // Sent only after the delete succeeded, so a failure leaves the page's list as it was.
  emit("zr:profiles", encodeProfiles(visibleProfiles()));
  return {};
}

common::Result<Profile> App::SelectNode(std::string_view id, std::string_view nodeID) {
  id = common::trimSpace(id);
  nodeID = common::trimSpace(nodeID);
  auto profile = requireProfile(id);
  if (!profile) return std::move(profile).error();
  // The transport is read from the normalized settings, the same form that UpdateRouting compares
  // and stores.
  const auto settings = profiledb::NormalizeClientRoutingSettings(profile->ClientRouting);
  if (auto st = validateProfileTransportSelection(nodeID, settings.TransportPreference, *profile); !st) {
    return std::move(st).error();
  }
  auto updated = db_->UpdateSelectedNode(id, nodeID);
  if (!updated) return updated;
  emit("zr:profile", profiledb::encodeProfile(*updated));
  emit("zr:profiles", encodeProfiles(visibleProfiles()));
  return updated;
}

common::Result<Profile> App::UpdateRouting(std::string_view id, const profiledb::ClientRoutingSettings& settings) {
  id = common::trimSpace(id);
  auto profile = requireProfile(id);
  if (!profile) return std::move(profile).error();
  const auto normalized = profiledb::NormalizeClientRoutingSettings(settings);
  const auto stored = profiledb::NormalizeClientRoutingSettings(profile->ClientRouting);
  // Only a switch to https is checked. If https is already stored, the other routing options can
  // be saved even when no node fits at the moment.
  if (normalized.TransportPreference == "https" && stored.TransportPreference != "https") {
    // A node that was not picked explicitly is passed as an empty id, so the check is not tied to
    // it.
    const std::string nodeID = profile->SelectedNodeExplicit ? profile->SelectedNodeID : std::string();
    if (auto st = validateProfileTransportSelection(nodeID, "https", *profile); !st) return std::move(st).error();
  }
  auto updated = db_->UpdateRouting(id, normalized);
  if (!updated) return updated;
  emit("zr:profile", profiledb::encodeProfile(*updated));
  emit("zr:profiles", encodeProfiles(visibleProfiles()));
  return updated;
}

}  // namespace app
