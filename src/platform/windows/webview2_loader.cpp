#include "platform/windows/webview2_loader.h"

#include <fmt/format.h>

#include <array>
#include <cwchar>

#include "platform/windows/win_util.h"

namespace platform::windows {
namespace {

// The first runtime that carries the released interfaces.
constexpr std::array<unsigned, 4> kMinimumVersion = {86, 0, 616, 0};

bool parseVersion(std::wstring_view text, std::array<unsigned, 4>& out) {
  std::size_t part = 0;
  unsigned value = 0;
  bool digits = false;
  for (wchar_t c : text) {
    if (c >= L'0' && c <= L'9') {
      if (value > 100000000) return false;
      value = value * 10 + static_cast<unsigned>(c - L'0');
      digits = true;
    } else if (c == L'.' && digits && part < 3) {
      out[part++] = value;
      value = 0;
      digits = false;
    } else {
      return false;
    }
  }
  if (!digits || part != 3) return false;
  out[3] = value;
  return true;
}

// One hive's registration: the runtime, or why it cannot be used.
common::Result<WebView2Runtime> lookIn(HKEY root, const char* name) {
  HKEY key = nullptr;
  LSTATUS st = ::RegOpenKeyExW(root, kWebView2ClientStateKey, 0, KEY_READ | KEY_WOW64_32KEY, &key);
  if (st != ERROR_SUCCESS) return common::Errorf("{}: no runtime registration", name);
  std::wstring folder(1024, L'\0');
  DWORD bytes = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
  DWORD type = 0;
  st = ::RegQueryValueExW(key, kWebView2FolderValue, nullptr, &type, reinterpret_cast<BYTE*>(folder.data()), &bytes);
  ::RegCloseKey(key);
  if (st != ERROR_SUCCESS) return common::Errorf("{}: no EBWebView value", name);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return common::Errorf("{}: EBWebView is not a string", name);
  folder.resize(bytes / sizeof(wchar_t));
  while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const auto slash = folder.find_last_of(L"\\/");
  const std::wstring versionText = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
  std::array<unsigned, 4> version{};
  if (!parseVersion(versionText, version)) {
    return common::Errorf("{}: {} does not end in a runtime version", name, narrow(folder));
  }
  if (version < kMinimumVersion) {
    return common::Errorf("{}: runtime {} is older than 86.0.616.0", name, narrow(versionText));
  }
  WebView2Runtime rt;
  rt.folder = folder;
  rt.version = narrow(versionText);
  rt.dll = folder + L"\\" + kWebView2Dll;
  rt.hive = name;
  if (::GetFileAttributesW(rt.dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return common::Errorf("{}: {} is missing", name, narrow(rt.dll));
  }
  return rt;
}

}  // namespace

common::Result<WebView2Runtime> findWebView2Runtime() {
  std::string why;
  for (const auto& [root, name] : {std::pair{HKEY_LOCAL_MACHINE, "HKLM"}, std::pair{HKEY_CURRENT_USER, "HKCU"}}) {
    auto rt = lookIn(root, name);
    if (rt) return rt;
    why += why.empty() ? "" : "; ";
    why += rt.error().message();
  }
  return common::Error(ErrWebView2Missing, fmt::format("{} ({})", ErrWebView2Missing.text, why));
}

std::string hresultText(HRESULT hr) {
  const std::string text = common::windowsErrorText(static_cast<DWORD>(hr));
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  return text.empty() ? code : fmt::format("{} ({})", text, code);
}

common::Status createWebView2Environment(const WebView2Runtime& runtime, const std::wstring& userDataFolder,
                                         wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The DLL's own dependencies lie beside it.
  HMODULE lib = ::LoadLibraryExW(runtime.dll.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (lib == nullptr) return lastError("load " + narrow(runtime.dll));
  auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(::GetProcAddress(lib, wv2::kCreateEnvironmentExport)));
  if (create == nullptr) {
    ::FreeLibrary(lib);
    return common::Errorf("{} lacks {}", narrow(runtime.dll), wv2::kCreateEnvironmentExport);
  }
  // The library stays loaded: the environment's objects live in it.
  const HRESULT hr = create(true, 0, userDataFolder.empty() ? nullptr : userDataFolder.c_str(), nullptr, handler);
  if (FAILED(hr)) return common::Errorf("WebView2 environment: {}", hresultText(hr));
  return {};
}

}  // namespace platform::windows
