// src/authority/cache.cpp
#include <cstdlib>
#include <system_error>

#include "authority/authority.h"
#include "authority/canonical_json.h"
#include "common/atomic_file.h"
#include "common/user_dirs.h"

namespace authority {

std::optional<std::filesystem::path> authorityCachePath() {
  auto dir = common::userConfigDir();
  if (!dir) return std::nullopt;
  return *dir / "ZR VPN" / "authority-infra.json";
}

std::optional<Object> cachedVerifiedInfra() {
  const auto path = authorityCachePath();
  if (!path) return std::nullopt;
  auto text = common::readFile(*path);
  if (!text) return std::nullopt;
  auto obj = DecodeJSONMap(*text);
  // A partly written, damaged, forged or stale file counts as no cache.
  if (!obj || !verifyManifestSignature(*obj) || isExpiredManifest(*obj)) return std::nullopt;
  return std::move(*obj);
}

void cacheVerifiedInfra(const Object& manifest) {
  const auto path = authorityCachePath();
  if (!path) return;
  // Every folder it makes is owner-only, as the store's.
  if (!common::createPrivateDirs(path->parent_path())) return;
  (void)common::writeFileAtomic(*path, encodeIndented(manifest));
}

}  // namespace authority
