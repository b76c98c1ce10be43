// Every program of the build tells the loader to take the DLLs it imports from System32 only.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <algorithm>
#include <string>

#include "platform/windows/win_util.h"

namespace {

std::wstring windowsPath(std::string unix) {
  std::replace(unix.begin(), unix.end(), '/', '\\');
  return L"Z:" + platform::windows::widen(unix);
}

// The DependentLoadFlags of a mapped image, or -1 without a load configuration.
long dependentLoadFlags(const std::uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (dir.VirtualAddress == 0 || dir.Size < 80) return -1;
  const auto* cfg = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(base + dir.VirtualAddress);
  return cfg->Reserved1;  // DependentLoadFlags
}

TEST(LoadConfig, ImportsComeFromSystem32Only) {
  EXPECT_EQ(dependentLoadFlags(reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr))),
            LOAD_LIBRARY_SEARCH_SYSTEM32)
      << "this test program";
  for (const char* program : {OSTRELL_SERVICE_EXE, OSTRELL_CLI_BIN}) {
    HMODULE image = ::LoadLibraryExW(windowsPath(program).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << program << ": " << ::GetLastError();
    // An image-resource mapping is marked in the handle's low bits.
    const auto* base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(image) & ~std::uintptr_t{3});
    EXPECT_EQ(dependentLoadFlags(base), LOAD_LIBRARY_SEARCH_SYSTEM32) << program;
    ::FreeLibrary(image);
  }
}

}  // namespace
