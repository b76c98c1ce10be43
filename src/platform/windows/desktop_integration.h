// src/platform/windows/desktop_integration.h
// The desktop program's ties to Windows: the running marker, the zr: URL scheme and start
// with Windows (the Run value, and the scheduled task of older versions that is migrated).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform::windows {

inline constexpr const wchar_t* kAppRunningMutex = L"Local\\OstrellAppRunning";
inline constexpr const wchar_t* kSchemeKey = L"Software\\Classes\\zr";
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"Ostrell";
inline constexpr const wchar_t* kLegacyAutostartTask = L"Ostrell Autostart";

// The named mutex (not initially owned) that marks a running instance, held while the
// returned handle lives.
common::Result<std::shared_ptr<void>> markAppRunning(const wchar_t* name = kAppRunningMutex);
// Whether such a mutex exists, whoever holds it.
common::Result<bool> appRunningElsewhere(const wchar_t* name = kAppRunningMutex);

// HKCU\Software\Classes\zr: "URL:zr Protocol", "URL Protocol", DefaultIcon `<exe>,0` and
// shell\open\command `"<exe>" "%1"`. The first failure is returned (the icon's is ignored).
common::Status registerURLScheme(const std::filesystem::path& exe);

// Runs program with the arguments, its window hidden, and waits; a start failure or a
// non-zero exit status is the error ("<program's stem>: exit status N").
common::Status runHidden(const std::wstring& program, const std::vector<std::wstring>& args);
// runHidden of System32's schtasks.exe.
common::Status runSchtasks(const std::vector<std::wstring>& args);
using SchtasksRunner = std::function<common::Status(const std::vector<std::wstring>& args)>;

// Start with Windows for the executable exe: the Run value "Ostrell", with the scheduled
// task "Ostrell Autostart" of older versions recognised, migrated and removed.
class Autostart {
 public:
  explicit Autostart(std::filesystem::path exe, SchtasksRunner schtasks = runSchtasks);

  // `"<absolute exe>" --startup`.
  common::Result<std::wstring> command() const;
  // The Run value is set and not blank, or the old task exists.
  bool enabled() const;
  // On: the Run value. Off: neither form stays; never fails.
  common::Status set(bool on) const;
  // At start-up: an enabled autostart gets the Run value for this executable, and the old task
  // goes; the outcome is a diagnostics line.
  void migrate() const;
  common::Status removeLegacyRunEntry() const;

 private:
  bool taskExists() const;
  std::filesystem::path exe_;
  SchtasksRunner schtasks_;
};

}  // namespace platform::windows
