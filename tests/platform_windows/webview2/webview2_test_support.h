// Helpers of the WebView2 tests: scratch folders, a runtime folder holding the fake runtime,
// and the runtime's registration in the Wine prefix's registry.
#pragma once

#include "common/win32.h"

#include <filesystem>
#include <string>

#include "platform/windows/webview2_loader.h"
#include "platform_windows/windows_test_support.h"

namespace wvtest {

namespace fs = std::filesystem;

using Scratch = wintest::Scratch;

// The fake runtime as built (a Unix path of the build: Wine's Z: drive shows it).
inline fs::path fakeRuntimeBuild() { return fs::path(L"Z:" + fs::path(FAKE_WEBVIEW2_DLL).wstring()); }

// base/version/EBWebView/x64/EmbeddedBrowserWebView.dll, the fake runtime's build.
inline fs::path makeRuntimeFolder(const fs::path& base, const std::string& version) {
  const fs::path folder = base / version;
  fs::create_directories(folder / "EBWebView" / "x64");
  fs::copy_file(fakeRuntimeBuild(), folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                fs::copy_options::overwrite_existing);
  return folder;
}

// The EBWebView values of this test, removed again (from both hives) at either end.
class RuntimeRegistration {
 public:
  RuntimeRegistration() { clear(); }
  ~RuntimeRegistration() { clear(); }
  RuntimeRegistration(const RuntimeRegistration&) = delete;
  RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;

  void set(HKEY root, const fs::path& folder) {
    HKEY key = nullptr;
    ::RegCreateKeyExW(root, platform::windows::kWebView2ClientStateKey, 0, nullptr, 0,
                      KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    const std::wstring value = fs::absolute(folder).wstring();
    ::RegSetValueExW(key, platform::windows::kWebView2FolderValue, 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }

 private:
  static void clear() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      HKEY key = nullptr;
      if (::RegOpenKeyExW(root, platform::windows::kWebView2ClientStateKey, 0, KEY_WRITE | KEY_WOW64_32KEY, &key) ==
          ERROR_SUCCESS) {
        ::RegDeleteValueW(key, platform::windows::kWebView2FolderValue);
        ::RegCloseKey(key);
      }
    }
  }
};

}  // namespace wvtest
