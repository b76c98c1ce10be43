// Non-ASCII command-line arguments reach the programs whole, whatever the ANSI code page
// (1252 under Wine here), and come back out of the console in UTF-8.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <algorithm>
#include <string>

#include "platform/windows/win_util.h"
#include "windows_test_support.h"

namespace {

namespace win = platform::windows;

using wintest::windowsPath;

// Runs command line and returns what the program wrote to standard error.
std::string standardError(std::wstring command) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "CreatePipe failed";
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{sizeof(si)};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
    ::WaitForSingleObject(pi.hProcess, 30000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(readEnd);
  return out;
}

TEST(ProgramArguments, NonASCIIKeysArriveWhole) {
  const std::string key = "vpn://пример:99999/токен";
  const std::string out =
      standardError(L"\"" + windowsPath(OSTRELL_CLI_BIN) + L"\" profile \"" + win::widen(key) + L"\"");
  EXPECT_NE(out.find("parse \"" + key + "\": leftover"), std::string::npos) << out;
}

}  // namespace
