// A later start of a program using the Windows shell: runs it with the application id and
// arguments given and exits 0 when they were handed to the running instance, 1 on an error
// (its text on standard error), 2 when it found no running instance.
#include "common/win32.h"

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/win_util.h"
#include "shell/shell.h"

int main() {
  // The arguments as UTF-16: the ANSI ones lose what the code page cannot spell.
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 1;
  shell::WindowOptions options;
  options.appID = platform::windows::narrow(argv[1]);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(platform::windows::narrow(argv[i]));
  ::LocalFree(argv);
  bool handedOver = false;
  shell::Hooks hooks;
  // Were this the first instance, its window would close at once.
  hooks.startup = [](shell::Window& w) { w.quit(); };
  auto st = shell::run(options, std::move(hooks), args, &handedOver);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  return handedOver ? 0 : 2;
}
