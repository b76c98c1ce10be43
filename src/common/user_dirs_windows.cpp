// The roaming application data folder from the shell.
#include "common/user_dirs.h"

#include "common/win32.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

namespace common {

Result<std::filesystem::path> userConfigDir() {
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
