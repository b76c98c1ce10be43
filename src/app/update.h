// src/app/update.h
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "authority/json_values.h"
#include "common/error.h"
#include "common/http_client.h"

namespace app {

// A newer build offered by the signed update manifest, as the page sees it.
struct WindowsUpdate {
  std::string Version;
  std::int64_t Build = 0;
  std::int64_t MinimumSupportedBuild = 0;
  std::string DownloadURL;
  std::string SHA256;
  bool ForceUpdate = false;
  std::string Notes;
  std::string DownloadPage;  // only for a copy that is not installed

  bool operator==(const WindowsUpdate&) const = default;
};

// The manifest platform of this build: "windows", or "linux" for the Linux package.
std::string_view updatePlatform();

// The update manifest beside the infrastructure manifest on the project web host:
// /.well-known/zr/update-<platform>.json.
std::string updateManifestURL();

// A new client for one check or download: proxy from the environment, handshake 20 s,
// 30 s without data, 600 s in all.
common::HttpClient updateHttpClient();

// The manifest's fields; nothing when it is for another platform.
std::optional<WindowsUpdate> decodeWindowsUpdate(const authority::Object& manifest);

// The verified manifest's update when its build is newer than currentBuild.
common::Result<std::optional<WindowsUpdate>> fetchWindowsUpdate(const common::HttpClient& client,
                                                                std::int64_t currentBuild,
                                                                const std::string& url = updateManifestURL());

std::string encodeWindowsUpdate(const std::optional<WindowsUpdate>& update);

// True when hex (trimmed, any case) is the lower-case hex digest.
bool sha256Matches(std::string_view hex, std::string_view digestHex);

}  // namespace app
