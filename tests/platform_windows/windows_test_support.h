// Helpers of the Windows tests.
#pragma once

#include "common/win32.h"

#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/windows/win_util.h"

namespace wintest {

// A fresh folder below the temporary one, removed with everything in it at the end.
class Scratch {
 public:
  explicit Scratch(std::string_view prefix = "ostrell-test") {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// A path of the build (a Unix path) as Wine's Z: drive shows it.
inline std::wstring windowsPath(std::string unix) {
  std::replace(unix.begin(), unix.end(), '/', '\\');
  return L"Z:" + platform::windows::widen(unix);
}

// This process's user SID. Under Wine every program, the SCM's services too, runs as the
// prefix's one user, which therefore stands in for the system account in the service tests.
inline std::string selfSID() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  platform::windows::Handle token(raw);
  std::uint8_t buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, buf, sizeof(buf), &size);
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string out = platform::windows::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace wintest
