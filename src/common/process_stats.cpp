// src/common/process_stats.cpp
#include "common/process_stats.h"

#include <fmt/format.h>

#include <fstream>
#include <string>

#ifdef _WIN32
#include "common/win32.h"
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace common {
namespace {

struct Figures {
  long threads = -1;
  double memMiB = -1;
};

#ifdef _WIN32
Figures readFigures() {
  Figures f;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) {
    f.memMiB = static_cast<double>(pmc.WorkingSetSize) / (1024.0 * 1024.0);
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    long n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      if (te.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    f.threads = n;
  }
  return f;
}
#else
Figures readFigures() {
  Figures f;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.memMiB = static_cast<double>(std::stol(line.substr(6))) / 1024.0;
  }
  return f;
}
#endif

}  // namespace

std::string processStatsSummary() {
  const Figures f = readFigures();
  std::string out;
  if (f.threads >= 0) out += fmt::format("threads={}", f.threads);
  if (f.memMiB >= 0) out += fmt::format("{}mem={:.1f}MiB", out.empty() ? "" : " ", f.memMiB);
  return out;
}

}  // namespace common
