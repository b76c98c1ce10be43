// src/common/args.cpp
#include "common/args.h"

#ifdef _WIN32
#include "common/win32.h"

#include <shellapi.h>
#endif

namespace common {

// Builds the argument list without the program name and sets UTF-8 console code pages; on Windows
// argv serves only when the wide command line cannot be split.
std::vector<std::string> programArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  int n = 0;
  if (wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(utf8FromWide(w[i]));
    ::LocalFree(w);
    return out;
  }
#endif
  // With argc 0 both ends equal argv, giving an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void useUTF8Console() {
#ifdef _WIN32
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
#endif
}

}  // namespace common
