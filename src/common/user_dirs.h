// src/common/user_dirs.h
#pragma once

#include <cstdlib>
#include <filesystem>

#include "common/error.h"

namespace common {

// The user's roaming configuration directory: %AppData% on Windows, $XDG_CONFIG_HOME
// (default ~/.config) elsewhere. Per-user files live in a folder of their own below it.
#ifdef _WIN32
// %AppData% read as UTF-16 (the ANSI getenv loses a user name outside the code page), else
// SHGetKnownFolderPath(FOLDERID_RoamingAppData).
Result<std::filesystem::path> userConfigDir();
#else
inline Result<std::filesystem::path> userConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::filesystem::path(home) / ".config";
}
#endif

}  // namespace common
