// src/app/links.h
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "common/error.h"

namespace app {

// The application's form of a server address (lookups, pings, logs): without "vpn://" or
// "zr://" and one trailing "/"; ":999" added when no port is given.
std::string normalizeServer(std::string_view server);

// [vpn://]zr://<server>/<token>[?…] with URL query escapes → server and token.
common::Result<ConnectRequest> parseZRLink(std::string_view text);

// The first command-line argument (after the program name) that is a connection link.
std::optional<ConnectRequest> launchLink(const std::vector<std::string>& args);

}  // namespace app
