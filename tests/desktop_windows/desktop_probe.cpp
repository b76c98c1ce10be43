// A second program for the desktop tests. It carries the desktop program's manifest and
// version resource, so what Windows makes of them can be asked here.
//   running [NAME]        exit 0 when the running marker exists, 1 when not, 2 on error
//   args OUT A...         writes its arguments to OUT, one a line (UTF-8)
//   settings OUT          writes the active code page and the DPI awareness to OUT
//   hold READY STOP       holds the product's running marker: writes READY, then waits (at
//                         most 120 s) until STOP exists
#include "common/win32.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/windows/desktop_integration.h"
#include "platform/windows/win_util.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"running") {
    auto r = argc > 2 ? platform::windows::appRunningElsewhere(argv[2]) : platform::windows::appRunningElsewhere();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 2;
    }
    return *r ? 0 : 1;
  }
  if (mode == L"args" && argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) out << platform::windows::narrow(argv[i]) << '\n';
    return out.flush() ? 0 : 2;
  }
  if (mode == L"settings" && argc > 2) {
    const auto awareness = ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext());
    std::ofstream out(argv[2], std::ios::binary);
    out << "acp=" << ::GetACP() << " dpi=" << static_cast<int>(awareness) << '\n';
    return out.flush() ? 0 : 2;
  }
  if (mode == L"hold" && argc > 3) {
    auto mark = platform::windows::markAppRunning();
    if (!mark) return 2;
    std::ofstream(argv[2]) << "held\n";
    for (int i = 0; i < 6000 && ::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(20);
    return 0;
  }
  return 64;
}
