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
  std::error_code ec;
  const auto dir = path->parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  (void)common::writeFileAtomic(*path, encodeIndented(manifest));
}

}  // namespace authority
