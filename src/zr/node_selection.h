// src/zr/node_selection.h
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "zr/records.h"

namespace zr {

bool WiFiPolicyAllows(std::string_view word, bool onWiFi);
bool AllowedOnNetwork(const Node& node, bool onWiFi);
bool SupportsHTTPSSplit(const Node& node);

std::optional<Node> SelectNodeOnNetwork(const Profile& profile, std::string_view preferred,
                                        bool onWiFi);
std::optional<Node> SelectNode(const Profile& profile, std::string_view preferred);

// The node for a transport choice; errors start with "node-unavailable: " or
// "split-unavailable: ". No node and no error means: use the profile's own endpoint.
common::Result<std::optional<Node>> SelectNodeForTransport(const Profile& profile,
                                                           std::string_view preferred, bool onWiFi,
                                                           std::string_view transport);

}  // namespace zr
