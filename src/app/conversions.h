// src/app/conversions.h
#pragma once

#include <optional>
#include <vector>

#include "profiledb/records.h"
#include "zr/records.h"

namespace app {

// Provider data → what the store keeps (nodes without country and local-routing flag).
profiledb::ProfileInfo profileInfo(const zr::Profile& profile);
std::vector<profiledb::Node> profileNodes(const std::vector<zr::Node>& nodes);

// The reverse, for handing stored data to the engine.
std::vector<zr::Node> cachedZRNodes(const std::vector<profiledb::Node>& nodes);
// None when the stored profile holds no provider data (no user, service name or nodes).
std::optional<zr::Profile> cachedZRProfile(const profiledb::Profile& profile);

}  // namespace app
