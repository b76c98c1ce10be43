// src/authority/manifest_fetch.cpp
#include "authority/authority.h"

namespace authority {

// Returns the manifest only after its signature verifies; a failed request, a status outside 200
// to 299 or undecodable JSON ends earlier with an error. Expiry is not checked here, so the caller
// has to do it.
common::Result<Object> FetchVerifiedJSON(const common::HttpClient* client, const std::string& url) {
  const common::HttpClient& c = client != nullptr ? *client : common::defaultHttpClient();
  auto resp = c.get(url, {"Accept: application/json"}, kMaxManifestBytes);
  if (!resp) return std::move(resp).error();
  if (resp->status < 200 || resp->status > 299) {
    return common::Errorf("authority returned HTTP {}", resp->status);
  }
  auto obj = DecodeJSONMap(resp->body);
  if (!obj) return std::move(obj).error();
  if (!verifyManifestSignature(*obj)) return common::Error("invalid authority signature");
  return obj;
}

}  // namespace authority
