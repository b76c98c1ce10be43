// src/app/prefs.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "sysproxy/backup.h"

namespace app {

// The per-user settings file, prefs.json in the application's configuration folder.
struct appPrefs {
  std::string CloseBehavior;
  bool KillSwitch = false;
  std::int64_t LastUpdatePromptBuild = 0;
  std::int64_t LastUpdatePromptUnix = 0;
  std::string ConnectionMode;
  std::int64_t ProxyPort = 0;
  bool SystemProxySet = false;
  std::optional<sysproxy::Backup> SystemProxyBackup;
  // The kill switch's firewall lets the local network through.
  bool AllowLAN = false;

  bool operator==(const appPrefs&) const = default;
};

// A damaged file, told apart from read errors by this kind; wraps the parse error.
inline const common::ErrorKind ErrPrefsCorrupt{"prefs: prefs.json is corrupt"};

struct PrefsRead {
  appPrefs prefs;
  std::string raw;
  common::Status status;
};

// The file's location; empty when the user's configuration directory is unknown.
std::filesystem::path appPrefsPath();

// Reads without the lock: transient failures are retried (4 reads, 50 ms apart); a missing
// file is empty preferences; damaged JSON gives empty preferences, the raw bytes and an
// ErrPrefsCorrupt error.
PrefsRead readAppPrefs();
// The same under the process-wide lock and, where it can be had, the lock file
// prefs.json.lock that every process takes; on error the preferences are empty.
common::Result<appPrefs> loadAppPrefsChecked();
// Read, change, write, all under the process-wide lock and the lock file, so that changes
// made at the same time by other processes are all kept. A damaged file is first copied to
// prefs.json.bad (replaced whole); when that copy fails nothing is written.
common::Status updateAppPrefs(const std::function<void(appPrefs&)>& change);
// Atomic replace through a prefs-*.tmp file in the same folder.
common::Status writeAppPrefs(const appPrefs& prefs);

// The file's JSON (two-space indentation, no trailing newline) and its reading.
std::string encodeAppPrefs(const appPrefs& prefs);
common::Result<appPrefs> decodeAppPrefs(std::string_view text);

}  // namespace app
