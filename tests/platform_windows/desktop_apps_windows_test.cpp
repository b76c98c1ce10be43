// The registry's Uninstall entries as Wine's real registry holds them, and the installed
// programs they give.
#include <gtest/gtest.h>

#include <fstream>

#include "app/installed_apps.h"
#include "platform/windows/desktop_apps.h"
#include "platform/windows/win_util.h"
#include "support/test_support.h"

namespace {

using platform::windows::widen;

// REG_SZ data is measured in bytes and includes the terminating null, hence the + 1: "Mail" is
// stored as 5 wide characters, 10 bytes.
void setString(HKEY key, const wchar_t* name, const std::string& value) {
  const std::wstring w = widen(value);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

TEST(UninstallEntries, ReadFromTheRegistry) {
  const std::wstring base = L"Software\\OstrellTest\\Uninstall" + std::to_wstring(GetCurrentProcessId());
  const auto dir = testsupport::makeTempDir("apps");
  const auto exe = dir / "Mail.exe";
  // The file has to exist, because the filter below accepts only paths of regular files.
  std::ofstream(exe) << "MZ";
  struct Entry {
    const wchar_t* key;
    std::string name, icon;
    DWORD systemComponent;  // 2 = absent
  };
  // Three entries are written and read back, but one program is expected: Driver is marked as a
  // system component and NoIcon has no path to a program. Mail's icon value carries quotes and a
  // ",0" index that must be stripped to find the file.
  for (const auto& e : std::vector<Entry>{
           {L"Mail", "Почта", "\"" + exe.string() + "\",0", 2},
           {L"Driver", "Driver", exe.string(), 1},
           {L"NoIcon", "No icon", "", 2},
       }) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\" + e.key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    setString(k, L"DisplayName", e.name);
    if (!e.icon.empty()) setString(k, L"DisplayIcon", e.icon);
    if (e.systemComponent != 2) {
      RegSetValueExW(k, L"SystemComponent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&e.systemComponent),
                     sizeof(DWORD));
    }
    RegCloseKey(k);
  }
  const auto entries = platform::windows::readUninstallEntries(HKEY_CURRENT_USER, base);
  // Deleted before the first check on the entries, so a failure there leaves no keys in the user's
  // registry.
  RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str());
  ASSERT_EQ(entries.size(), 3u);
  const auto apps = app::appsFromUninstallEntries(entries, [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::u8path(p), ec);
  });
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Name, "Почта");
  std::string lower = exe.string();
  // The path is expected in lower case. The cast matters because tolower() is undefined for
  // negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(apps[0].Path, lower);
  std::filesystem::remove_all(dir);
  // A missing key gives an empty list.
  EXPECT_TRUE(platform::windows::readUninstallEntries(HKEY_CURRENT_USER, L"Software\\NoSuchKey\\Uninstall").empty());
}

}  // namespace
