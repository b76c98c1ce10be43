// src/platform/windows/proxy_settings.h
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/ports.h"
#include "sysproxy/store.h"

namespace platform::windows {

inline constexpr const wchar_t* kInternetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const wchar_t* kRunOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const wchar_t* kRunOnceValue = L"OstrellProxyRestore";

// The WinINet proxy settings under HKEY_CURRENT_USER\<keyPath> (opened, or created, for
// each operation), with the change announced to WinINet.
sysproxy::StoreOpener registryProxyStore(std::wstring keyPath = kInternetSettingsKey);

// The RunOnce value "OstrellProxyRestore": `"<exe>" --restore-system-proxy`.
app::Ports::LogonEntry runOnceLogonEntry(std::filesystem::path exe);
std::filesystem::path currentExecutable();

// A hidden window "OstrellSessionEnd" on a thread of its own that calls onSessionEnd when
// Windows ends the session (WM_ENDSESSION), before the process is killed.
class SessionEndWindow {
 public:
  static common::Result<std::unique_ptr<SessionEndWindow>> start(std::function<void()> onSessionEnd);
  ~SessionEndWindow();
  bool running() const;

  struct State;

 private:
  explicit SessionEndWindow(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform::windows
