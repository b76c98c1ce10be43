// What the build's programs carry: the loader told to take imported DLLs from System32 only,
// a version resource, and in a release build no symbols or debug data.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/win_util.h"
#include "windows_test_support.h"

namespace {

using wintest::windowsPath;

// The DependentLoadFlags of a mapped image, or -1 without a load configuration.
long dependentLoadFlags(const std::uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (dir.VirtualAddress == 0 || dir.Size < 80) return -1;
  const auto* cfg = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(base + dir.VirtualAddress);
  return cfg->Reserved1;  // DependentLoadFlags
}

TEST(ProgramImages, ImportsComeFromSystem32Only) {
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

TEST(ProgramImages, VersionResourceAndNoDebugData) {
  for (const char* program : {OSTRELL_SERVICE_EXE, OSTRELL_CLI_BIN}) {
    SCOPED_TRACE(program);
    const std::wstring path = windowsPath(program);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << ::GetLastError();
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 9u);
    EXPECT_EQ(fixed->dwFileVersionLS, (19u << 16) | 919u);
    wchar_t* product = nullptr;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                                 reinterpret_cast<void**>(&product), &len));
    EXPECT_EQ(std::wstring(product), L"0.9.19 (919)");

#ifdef NDEBUG
    // The COFF symbol table and the .debug_* sections (long names live in that table) are gone.
    std::ifstream in(program, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 512u);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    EXPECT_EQ(nt->FileHeader.PointerToSymbolTable, 0u);
    EXPECT_EQ(nt->FileHeader.NumberOfSymbols, 0u);
#endif
  }
}

}  // namespace
