// The folders the manifest cache makes on its way to its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "authority/authority.h"

namespace {

namespace fs = std::filesystem;

// Returns the nine permission bits alone, so results compare directly with 0700 and 0600. A path
// that stat cannot read gives 0, so a missing folder fails the comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(AuthorityCache, MissingFoldersAreMadeOwnerOnly) {
  char tmpl[] = "/tmp/ostrell-cache-folders-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::optional<std::string> saved;
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
  ::setenv("XDG_CONFIG_HOME", (root / "home" / "config").c_str(), 1);
  // Under 022 a folder requested with 0777 comes out as 0755, so the 0700 expected below cannot be
  // a gift of the mask.
  const mode_t oldMask = ::umask(022);

  authority::Object manifest;
  manifest["hosts"] = authority::Array{authority::Value("ctl.example")};
  authority::cacheVerifiedInfra(manifest);

  // mkdtemp made root alone, so each of these three levels has to come from the cache write.
  for (const char* dir : {"home", "home/config", "home/config/ZR VPN"}) {
    EXPECT_EQ(modeOf(root / dir), 0700u) << dir;
  }
  EXPECT_EQ(modeOf(root / "home/config/ZR VPN/authority-infra.json"), 0600u);

  ::umask(oldMask);
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(root);
}

}  // namespace
