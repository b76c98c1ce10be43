// src/app/installed_apps.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct InstalledApp {
  std::string Name;
  std::string Path;
  std::string Icon;  // never filled

  bool operator==(const InstalledApp&) const = default;
};

// One sub-key of an Uninstall key as the registry holds it; a value that is absent or of
// another type is empty.
struct UninstallEntry {
  std::optional<std::string> DisplayName;
  std::optional<std::uint32_t> SystemComponent;
  std::optional<std::string> ReleaseType;
  std::optional<std::string> DisplayIcon;
};

using IsFile = std::function<bool(const std::string& path)>;

// The executable a "DisplayIcon" value names (icon index, blanks and quotes removed), when
// it is an existing .exe file.
std::optional<std::string> uninstallExecutable(std::string_view displayIcon, const IsFile& isFile);

// The programs of the Uninstall entries (in the order the keys were read): the counted
// entries, paths in lower case, the first of a path kept, sorted by name without case.
std::vector<InstalledApp> appsFromUninstallEntries(const std::vector<UninstallEntry>& entries, const IsFile& isFile);

// The folders desktop entries are looked up in, most important first: $XDG_DATA_HOME (or
// ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdgDataDirs();

// The programs of the desktop entries under <dir>/applications: the executable of each
// shown application's Exec line (looked up in PATH when not absolute), the first of a path
// kept, sorted by name without case.
std::vector<InstalledApp> desktopEntryApps(const std::vector<std::filesystem::path>& dataDirs);

// The executable file chosen in the split-tunnel file dialog, or the empty app for anything
// that is not an .exe (Windows) / a file (elsewhere).
InstalledApp pickedSplitApp(std::string_view chosen);

}  // namespace app
