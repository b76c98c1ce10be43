// Helpers of the Windows tests.
#pragma once

#include "common/win32.h"

#include <sddl.h>

#include <algorithm>
#include <string>

#include "platform/windows/win_util.h"

namespace wintest {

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
