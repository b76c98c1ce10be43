// src/app/update.cpp
// The signed update manifest: where it is, what it offers.
#include "app/update.h"

#include <boost/url.hpp>

#include "authority/authority.h"
#include "authority/settings.h"
#include "common/json.h"
#include "common/text.h"

namespace app {

// Locates, downloads and decodes the update manifest for the platform this build was compiled for,
// and writes the outcome as JSON. The platform name is used twice: it picks the file in the URL,
// and the manifest's own "platform" member must equal it, so a correctly signed manifest of
// another platform is turned down. An error from the fetch means no verified manifest was
// obtained, while an empty optional means there is nothing to offer.
std::string_view updatePlatform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string updateManifestURL() {
  const std::string path = "/.well-known/zr/update-" + std::string(updatePlatform()) + ".json";
  const auto infra = authority::currentSettings().manifestURL;
  auto parsed = boost::urls::parse_uri(infra);
  if (!parsed) return "https://" + std::string(common::trimSpace(infra)) + path;
  boost::urls::url u = *parsed;
  u.set_encoded_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

common::HttpClient updateHttpClient() {
  common::HttpClient c;
  c.connectTimeout = std::chrono::seconds(20);
  c.idleTimeout = std::chrono::seconds(30);
  c.timeout = std::chrono::seconds(600);
  return c;
}

std::optional<WindowsUpdate> decodeWindowsUpdate(const authority::Object& m) {
  if (authority::StringValue(m, "platform") != updatePlatform()) return std::nullopt;
  WindowsUpdate u;
  u.Version = authority::StringValue(m, "current_version");
  u.Build = authority::IntValue(m, "current_build");
  u.MinimumSupportedBuild = authority::IntValue(m, "minimum_supported_build");
  u.DownloadURL = authority::StringValue(m, "download_url");
  u.SHA256 = authority::StringValue(m, "sha256");
  u.ForceUpdate = authority::BoolValue(m, "force_update");
  u.Notes = authority::StringValue(m, "release_notes");
  return u;
}

common::Result<std::optional<WindowsUpdate>> fetchWindowsUpdate(const common::HttpClient& client,
                                                                std::int64_t currentBuild, const std::string& url) {
  auto manifest = authority::FetchVerifiedJSON(&client, url);
  if (!manifest) return std::move(manifest).error();
  auto update = decodeWindowsUpdate(*manifest);
  // An equal build is not an update: with currentBuild 120, a manifest build of 120 gives nothing
  // and 121 is offered. A missing "current_build" reads as 0.
  if (!update || update->Build <= currentBuild) return std::optional<WindowsUpdate>();
  return update;
}

std::string encodeWindowsUpdate(const std::optional<WindowsUpdate>& update) {
  if (!update) return "null";
  const WindowsUpdate& u = *update;
  common::JsonWriter w;
  w.beginObject()
      .field("version", u.Version)
      .field("build", u.Build)
      .field("minimum_supported_build", u.MinimumSupportedBuild)
      .field("download_url", u.DownloadURL)
      .field("sha256", u.SHA256)
      .field("force_update", u.ForceUpdate)
      .field("notes", u.Notes);
  // decodeWindowsUpdate leaves DownloadPage empty, so a caller has to fill it in.
  w.fieldOmitEmpty("download_page", u.DownloadPage);
  w.endObject();
  return w.take();
}

bool sha256Matches(std::string_view hex, std::string_view digestHex) {
  return common::equalFold(common::trimSpace(hex), digestHex);
}

}  // namespace app
