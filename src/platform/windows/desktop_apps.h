// src/platform/windows/desktop_apps.h
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/installed_apps.h"
#include "common/error.h"

namespace platform::windows {

// The Uninstall entries of HKLM, HKLM\...\WOW6432Node and HKCU, in that order; a root that
// cannot be opened is skipped.
std::vector<app::UninstallEntry> readUninstallEntries();
// The same for one key under root (tests point it at keys of their own).
std::vector<app::UninstallEntry> readUninstallEntries(void* root, std::wstring_view path);

// ShellExecuteW "runas" with the given parameters: the elevation prompt, then the program.
// A declined prompt gives app::ErrElevationDeclined.
common::Status shellExecuteElevated(const std::string& path, const std::string& parameters, const std::string& verb = "runas");

}  // namespace platform::windows
