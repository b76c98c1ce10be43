// src/profiledb/records_json.h
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "profiledb/records.h"

namespace profiledb {

// The store's file: {"profiles": [...]} with two-space indentation, no trailing newline.
std::string encodeFile(const std::vector<Profile>& profiles);
// Reads the store's file as it is, without normalising. Unknown keys are ignored; a value
// of the wrong type fails the whole read.
common::Result<std::vector<Profile>> decodeFile(std::string_view text);

// Compact forms with the same keys, as the UI sees the records.
std::string encodeProfile(const Profile& profile);
common::Result<ClientRoutingSettings> decodeClientRoutingSettings(std::string_view json);

}  // namespace profiledb
