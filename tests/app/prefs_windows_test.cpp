// Preferences on Windows: prefs.json below %AppData%, replaced whole with the system's own
// replace (the C runtime's rename() refuses an existing file), and written in place while
// another program holds the file open.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/prefs.h"
#include "common/user_dirs.h"
#include "common/win32.h"
#include "support/test_support.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's identity on its volume: a replaced file is a new one, a file written in place
// keeps it.
std::uint64_t fileID(const fs::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  return ok ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

class WindowsPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::makeTempDir("ostrell-prefs");
    if (const char* old = std::getenv("APPDATA")) saved_ = old;
    testsupport::setEnv("APPDATA", root_.string());
  }
  void TearDown() override {
    if (saved_) testsupport::setEnv("APPDATA", *saved_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return root_ / "ZR VPN"; }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(WindowsPrefs, FileBelowAppDataIsReplacedWhole) {
  EXPECT_EQ(appPrefsPath(), dir() / "prefs.json");
  ASSERT_TRUE(updateAppPrefs([](appPrefs& p) { p.CloseBehavior = "tray"; }).ok());
  const auto first = fileID(dir() / "prefs.json");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(updateAppPrefs([](appPrefs& p) { p.KillSwitch = true; }).ok());
  EXPECT_NE(fileID(dir() / "prefs.json"), first) << "the second write replaced the existing file whole";
  auto read = loadAppPrefsChecked();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->CloseBehavior, "tray");
  EXPECT_TRUE(read->KillSwitch);
  EXPECT_EQ(readAll(dir() / "prefs.json"), encodeAppPrefs(*read));
  for (const auto& e : fs::directory_iterator(dir())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "prefs.json" || name == "prefs.json.lock") << "left behind: " << name;
  }
}

TEST_F(WindowsPrefs, FileHeldOpenElsewhereIsWrittenInPlace) {
  ASSERT_TRUE(writeAppPrefs(appPrefs{.CloseBehavior = "exit"}).ok());
  const auto file = dir() / "prefs.json";
  // A reader that shares reading and writing, not deletion: the file cannot be replaced.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto before = fileID(file);
  const auto st = writeAppPrefs(appPrefs{.CloseBehavior = "tray"});
  ::CloseHandle(h);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(fileID(file), before) << "written in place";
  EXPECT_EQ(readAll(file), encodeAppPrefs(appPrefs{.CloseBehavior = "tray"}));
  for (const auto& e : fs::directory_iterator(dir())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path().filename().string();
  }
}

TEST_F(WindowsPrefs, WithoutAppDataTheShellsRoamingFolderIsUsed) {
  testsupport::unsetEnv("APPDATA");
  auto dir = common::userConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(appPrefsPath(), *dir / "ZR VPN" / "prefs.json");
}

}  // namespace
}  // namespace app
