// The WinDivert adapter's own parts under the system's API: installing the driver files,
// loading the library, process image names. The driver itself does not run under Wine.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/win_util.h"
#include "platform/windows/windivert_flows.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::windows::WinDivertFiles;

using wintest::Scratch;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeRaw(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// The file's identity and last write time: unchanged only when nobody rewrote or replaced it.
struct Stamp {
  DWORD volume = 0, indexHigh = 0, indexLow = 0;
  FILETIME written{};
  bool operator==(const Stamp& o) const {
    return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow &&
           written.dwLowDateTime == o.written.dwLowDateTime && written.dwHighDateTime == o.written.dwHighDateTime;
  }
};
Stamp stamp(const fs::path& p) {
  platform::windows::Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(h && ::GetFileInformationByHandle(h.get(), &info)) << p.string();
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.ftLastWriteTime};
}

TEST(ExtractDriver, WritesMissingOrDifferentFilesAndLeavesIdenticalOnes) {
  Scratch s;
  const auto dll = bytes("shipped library bytes");
  const auto sys = bytes("shipped driver bytes!");
  const WinDivertFiles files{dll, sys};
  const fs::path dir = s.dir() / "a" / "windivert";
  const fs::path dllPath = dir / "WinDivert.dll", sysPath = dir / "WinDivert64.sys";

  auto got = platform::windows::extractDriverTo(files, dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dllPath) << "missing folder and files made";
  EXPECT_TRUE(got->is_absolute());
  EXPECT_EQ(readAll(dllPath), "shipped library bytes");
  EXPECT_EQ(readAll(sysPath), "shipped driver bytes!");

  struct Case {
    const char* planted;  // written over the library first; nullptr: left as extracted
    bool replaced;
    const char* why;
  };
  const std::vector<Case> cases{
      {nullptr, false, "identical files are left alone"},
      {"planted library bytes", true, "same size, other content: replaced"},
      {"short", true, "another size: replaced"},
  };
  for (const auto& c : cases) {
    if (c.planted) writeRaw(dllPath, c.planted);
    const Stamp before = stamp(dllPath), sysBefore = stamp(sysPath);
    auto again = platform::windows::extractDriverTo(files, dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(readAll(dllPath), "shipped library bytes") << c.why;
    EXPECT_EQ(stamp(dllPath) == before, !c.replaced) << c.why;
    EXPECT_TRUE(stamp(sysPath) == sysBefore) << c.why << ": the identical driver file was not touched";
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(e.path() == dllPath || e.path() == sysPath) << "left behind: " << e.path().string();
  }

  // A relative folder still gives an absolute path.
  const fs::path cwd = fs::current_path();
  fs::current_path(s.dir());
  auto rel = platform::windows::extractDriverTo(files, "rel");
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_TRUE(rel->is_absolute());
  EXPECT_EQ(*rel, s.dir() / "rel" / "WinDivert.dll");
}

TEST(WinDivertFlowMonitor, OpenFailsWithTheStepThatFailed) {
  Scratch s;
  const auto notALibrary = bytes("MZ but not a library at all");
  const auto sys = bytes("driver");
  struct Case {
    WinDivertFiles files;
    std::string prefix;
    const char* why;
  };
  const std::string dllPath = (s.dir() / "wd" / "WinDivert.dll").string();
  const std::vector<Case> cases{
      {{}, "windivert: extract driver: this build carries no WinDivert", "nothing shipped"},
      {{notALibrary, sys}, "windivert: load " + dllPath + ": LoadLibraryExW: ", "the library does not load"},
  };
  for (const auto& c : cases) {
    auto m = platform::windows::WinDivertFlowMonitor::Open(c.files, s.dir() / "wd");
    ASSERT_FALSE(m) << c.why;
    EXPECT_EQ(m.error().message().rfind(c.prefix, 0), 0u) << c.why << ": " << m.error().message();
  }
  // This build ships none: the installed factory says so.
  if (platform::windows::shippedWinDivert().dll.empty()) {
    platform::windows::InstallWinDivertFlowMonitorFactory();
    auto m = client::openFlowMonitor();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind("windivert: extract driver: this build carries no WinDivert", 0), 0u)
        << m.error().message();
    client::InstallFlowMonitorFactory(nullptr);
  }
}

TEST(ProcessImageName, OwnImageLowerCasedAndNothingForAMissingProcess) {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  std::string want = platform::windows::narrow(std::wstring_view(buf, n));
  for (char& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  EXPECT_EQ(platform::windows::processImageName(::GetCurrentProcessId()), want);
  EXPECT_EQ(platform::windows::processImageName(0x7ffffff0), "");
}

}  // namespace
