// src/platform/windows/file_dialog.h
#pragma once

#include <string>

#include "common/error.h"
#include "common/win32.h"

namespace platform::windows {

// The system's open-file dialog, modal over owner (may be null), with one filter (label,
// pattern such as "*.exe"): the chosen path, "" when the user cancels. Runs its own message
// loop on the calling thread until the user answers.
common::Result<std::string> openFileDialog(HWND owner, const std::string& title, const std::string& filterLabel,
                                           const std::string& pattern);

}  // namespace platform::windows
