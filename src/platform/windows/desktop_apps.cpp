// src/platform/windows/desktop_apps.cpp
// The registry's list of installed programs and the elevated start of the update installer.
#include "platform/windows/desktop_apps.h"

#include "app/ports.h"
#include "platform/windows/win_util.h"

#include <shellapi.h>

namespace platform::windows {
namespace {

constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* kUninstallWow = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::optional<std::string> stringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return narrow(buf);
}

std::optional<std::uint32_t> dwordValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::vector<app::UninstallEntry> readUninstallEntries(void* root, std::wstring_view path) {
  std::vector<app::UninstallEntry> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(static_cast<HKEY>(root), std::wstring(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    const LONG rc = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    app::UninstallEntry e;
    e.DisplayName = stringValue(sub, L"DisplayName");
    e.SystemComponent = dwordValue(sub, L"SystemComponent");
    e.ReleaseType = stringValue(sub, L"ReleaseType");
    e.DisplayIcon = stringValue(sub, L"DisplayIcon");
    RegCloseKey(sub);
    out.push_back(std::move(e));
  }
  RegCloseKey(key);
  return out;
}

std::vector<app::UninstallEntry> readUninstallEntries() {
  std::vector<app::UninstallEntry> out;
  for (const auto& [root, path] : {std::pair{HKEY_LOCAL_MACHINE, kUninstall}, std::pair{HKEY_LOCAL_MACHINE, kUninstallWow},
                                   std::pair{HKEY_CURRENT_USER, kUninstall}}) {
    auto part = readUninstallEntries(root, path);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

common::Status shellExecuteElevated(const std::string& path, const std::string& parameters, const std::string& verb) {
  const std::wstring file = widen(path), params = widen(parameters), op = widen(verb);
  SetLastError(0);
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, op.c_str(), file.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_CANCELLED) return common::Error(app::ErrElevationDeclined);
  return winError("ShellExecute", err != 0 ? err : static_cast<DWORD>(r));
}

}  // namespace platform::windows
