// The roaming application data folder: %AppData% as the environment gives it (read as UTF-16,
// so no user name is lost to the ANSI code page), else the shell's known folder.
#include "common/user_dirs.h"

#include "common/win32.h"

#include <cstdlib>

#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

namespace common {

Result<std::filesystem::path> userConfigDir() {
  if (const wchar_t* env = ::_wgetenv(L"APPDATA"); env != nullptr && *env != L'\0') {
    std::filesystem::path p(env);
    if (p.is_absolute()) return p;
  }
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return Errorf("SHGetKnownFolderPath(RoamingAppData): HRESULT {:#010x}",
                  static_cast<unsigned long>(hr));
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace common
