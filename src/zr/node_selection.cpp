// src/zr/node_selection.cpp
#include "zr/node_selection.h"

#include "common/text.h"

namespace zr {
namespace {

// Chooses which of a profile's nodes to connect to from a preferred ID, the kind of network and
// the transport. SelectNodeForTransport settles an explicit choice itself and hands the rest to
// SelectNodeOnNetwork, which applies the Wi-Fi policy and ends in pickAutomatic. A node without a
// host and a positive control port is not picked on any of these paths. The chosen node is
// returned as a copy, so it does not depend on the profile staying alive.
bool hasEndpoint(const Node& n) { return !common::trimSpace(n.Host).empty() && n.ControlPort > 0; }

// The automatic choice among nodes: online before offline, then lower load, earlier on ties.
std::optional<Node> pickAutomatic(const std::vector<Node>& nodes) {
  std::vector<const Node*> candidates;
  bool anyOnline = false;
  for (const auto& n : nodes) {
    if (hasEndpoint(n) && !n.AutoFallbackOnly) {
      candidates.push_back(&n);
      anyOnline = anyOnline || n.Online;
    }
  }
  // Fallback-only nodes count only when no ordinary candidate is online. They then replace the
  // ordinary ones altogether, even if offline themselves; with no such nodes the offline ordinary
  // ones stay.
  if (!anyOnline) {
    std::vector<const Node*> fallbacks;
    for (const auto& n : nodes) {
      if (hasEndpoint(n) && n.AutoFallbackOnly) fallbacks.push_back(&n);
    }
    if (!fallbacks.empty()) candidates = std::move(fallbacks);
  }
  const Node* choice = nullptr;
  // The first candidate is taken in any state, and after that only an online node can displace it.
  // Offline at 40, then online at 70, 30 and 30 ends on the third.
  for (const Node* c : candidates) {
    if (!choice) {
      choice = c;
    } else if (c->Online && (!choice->Online || c->LoadPercent < choice->LoadPercent)) {
      choice = c;
    }
  }
  if (!choice) return std::nullopt;
  return *choice;
}

bool isExplicit(std::string_view preferred) {
  const auto p = common::trimSpace(preferred);
  return !p.empty() && !common::equalFold(p, "auto");
}

}  // namespace

// The words in the first group bar Wi-Fi only. An empty or unknown word allows both networks.
bool WiFiPolicyAllows(std::string_view word, bool onWiFi) {
  const auto w = common::toLower(common::trimSpace(word));
  if (w == "off" || w == "disable" || w == "disabled" || w == "mobile_only" || w == "cellular_only") {
    return !onWiFi;
  }
  if (w == "wifi_only") return onWiFi;
  return true;
}

bool AllowedOnNetwork(const Node& node, bool onWiFi) { return WiFiPolicyAllows(node.WiFi, onWiFi); }

// Split has to hold for the node and for each of its fallbacks, so one unfit fallback rules the
// node out. An empty fallback list passes, except for a "pool:" ID.
bool SupportsHTTPSSplit(const Node& node) {
  if (!hasEndpoint(node) || !hasServerCapability(node.ServerCaps, "https_split_v1")) return false;
  if (common::hasPrefixFold(common::trimSpace(node.ID), "pool:") && node.Fallbacks.empty()) {
    return false;
  }
  for (const auto& f : node.Fallbacks) {
    if (common::trimSpace(f.Host).empty() || f.ControlPort <= 0 ||
        !hasServerCapability(f.ServerCaps, "https_split_v1")) {
      return false;
    }
  }
  return true;
}

std::optional<Node> SelectNodeOnNetwork(const Profile& profile, std::string_view preferred,
                                        bool onWiFi) {
  if (profile.Nodes.empty()) return std::nullopt;
  std::vector<Node> nodes;
  if (onWiFi) {
    for (const auto& n : profile.Nodes) {
      if (AllowedOnNetwork(n, true)) nodes.push_back(n);
    }
  }
  // Reached with an empty list off Wi-Fi, where no filter runs, and on Wi-Fi when the filter
  // removed every node. The policy is thus a preference here, not a bar.
  if (nodes.empty()) nodes = profile.Nodes;
  const auto want = common::toLower(common::trimSpace(preferred));
  // An ID that matches no node with an endpoint is not an error; the automatic choice takes over.
  if (!want.empty() && want != "auto") {
    for (const auto& n : nodes) {
      if (common::equalFold(common::trimSpace(n.ID), want) && hasEndpoint(n)) return n;
    }
  }
  return pickAutomatic(nodes);
}

std::optional<Node> SelectNode(const Profile& profile, std::string_view preferred) {
  return SelectNodeOnNetwork(profile, preferred, false);
}

common::Result<std::optional<Node>> SelectNodeForTransport(const Profile& profile,
                                                           std::string_view preferred, bool onWiFi,
                                                           std::string_view transport) {
  const bool explicitChoice = isExplicit(preferred);
  const bool split = normalizeTransportPreference(transport) == "https";
  const auto want = common::trimSpace(preferred);
  // Stricter than SelectNodeOnNetwork: the policy is applied on both kinds of network, with no
  // return to the full list.
  const auto usable = [&](const Node& n) { return hasEndpoint(n) && AllowedOnNetwork(n, onWiFi); };

  if (profile.Nodes.empty()) {
    if (explicitChoice && split) {
      return common::Errorf("{}: selected node {} is unavailable", "node-unavailable", common::quote(want));
    }
    if (split && !hasServerCapability(profile.ServerCaps, "https_split_v1")) {
      return common::Errorf("{}: Split is unavailable for this server", "split-unavailable");
    }
    return std::optional<Node>{};
  }

  if (explicitChoice) {
    for (const auto& n : profile.Nodes) {
      if (!common::equalFold(common::trimSpace(n.ID), want)) continue;
      if (usable(n)) {
        // Without split, an offline choice gives way to the automatic one. With split, Online is
        // not tested and the chosen node is returned or refused, not swapped for another.
        if (!split && n.Online) return std::optional<Node>(n);
        if (split) {
          if (SupportsHTTPSSplit(n)) return std::optional<Node>(n);
          return common::Errorf("{}: Split is unavailable for selected node {}", "split-unavailable",
                                common::quote(want));
        }
      }
      break;
    }
    if (split) {
      return common::Errorf("{}: selected node {} is unavailable", "node-unavailable", common::quote(want));
    }
  }

  if (split) {
    // A temporary profile lets the general selection rank only split-ready nodes. If it stays
    // empty, no node comes back and the error below is returned.
    Profile splitOnly;
    for (const auto& n : profile.Nodes) {
      if (usable(n) && SupportsHTTPSSplit(n)) splitOnly.Nodes.push_back(n);
    }
    if (auto n = SelectNodeOnNetwork(splitOnly, "", onWiFi)) return std::optional<Node>(*n);
    return common::Errorf("{}: Split is unavailable for every node", "split-unavailable");
  }
  // The preference is left out on purpose: passed on, it could bring back by ID the offline node
  // turned down above.
  if (auto n = SelectNodeOnNetwork(profile, "", onWiFi)) return std::optional<Node>(*n);
  return common::Errorf("{}: no available node", "node-unavailable");
}

}  // namespace zr
