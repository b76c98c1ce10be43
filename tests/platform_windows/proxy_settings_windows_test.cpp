// The registry store, the RunOnce entry and the session-end window against Wine's real
// registry and window manager.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <atomic>
#include <string>

#include "platform/windows/proxy_settings.h"
#include "platform/windows/win_util.h"
#include "sysproxy/sysproxy.h"

namespace {

using platform::windows::widen;
using sysproxy::Value;

// A key of the test's own, so that the prefix's real settings are not in the way.
struct TestKey {
  std::wstring path = L"Software\\OstrellTests\\Internet Settings " + std::to_wstring(::GetCurrentProcessId());
  TestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()); }
  ~TestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()); }
  // Written with the registry API directly, as the user's own settings are.
  void putRaw(const std::wstring& sub, const std::wstring& name, DWORD type, const std::string& data) const {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (path + sub).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                                nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  std::optional<std::pair<DWORD, std::string>> readRaw(const std::wstring& sub, const std::wstring& name) const {
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, (path + sub).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {};
    DWORD type = 0, size = 0;
    std::string data;
    if (::RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      ::RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
      ::RegCloseKey(k);
      return std::make_pair(type, data);
    }
    ::RegCloseKey(k);
    return {};
  }
};

std::string wbytes(const std::wstring& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * sizeof(wchar_t));
}

std::string record(std::uint32_t counter, std::uint32_t flags, std::size_t tail) {
  std::string d(16, '\0');
  d[0] = 0x46;
  d[4] = static_cast<char>(counter);
  d[8] = static_cast<char>(flags);
  d += std::string(4, '\0');  // no bypass text
  for (std::size_t i = 0; i < tail; ++i) d += static_cast<char>(i * 7);
  return d;
}

TEST(RegistryStore, ValuesSubkeysAndLargeRecordsAsTheRegistryHoldsThem) {
  TestKey key;
  auto open = platform::windows::registryProxyStore(key.path);
  auto st = open();
  ASSERT_TRUE(st) << st.error().message();
  auto& s = **st;
  // Missing values and a missing subkey read as absent, and deleting them succeeds.
  EXPECT_FALSE(s.get("ProxyServer").value());
  EXPECT_FALSE(s.get(sysproxy::kConnectionRecord).value());
  EXPECT_TRUE(s.del(sysproxy::kConnectionRecord));
  EXPECT_TRUE(s.del("ProxyOverride"));

  ASSERT_TRUE(s.set("ProxyServer", sysproxy::textValue("127.0.0.1:1085")));
  EXPECT_EQ(key.readRaw(L"", L"ProxyServer"), std::make_pair(DWORD{REG_SZ}, wbytes(L"127.0.0.1:1085")))
      << "UTF-16LE with its terminating zero";
  ASSERT_TRUE(s.set("ProxyEnable", sysproxy::dwordValue(1)));
  EXPECT_EQ(key.readRaw(L"", L"ProxyEnable"), std::make_pair(DWORD{REG_DWORD}, std::string("\x01\0\0\0", 4)));
  Value empty;
  empty.Type = REG_BINARY;
  ASSERT_TRUE(s.set("Empty", empty)) << "no data pointer for empty data";
  EXPECT_EQ(s.get("Empty").value(), empty);

  // A record larger than the first read's 256 bytes, in the subkey the store creates.
  Value rec;
  rec.Type = REG_BINARY;
  rec.Data = record(5, 0x09, 600);
  ASSERT_TRUE(s.set(sysproxy::kConnectionRecord, rec));
  EXPECT_EQ(key.readRaw(L"\\Connections", L"DefaultConnectionSettings"), std::make_pair(DWORD{REG_BINARY}, rec.Data));
  EXPECT_EQ(s.get(sysproxy::kConnectionRecord).value(), rec);
  ASSERT_TRUE(s.del(sysproxy::kConnectionRecord));
  EXPECT_FALSE(key.readRaw(L"\\Connections", L"DefaultConnectionSettings"));

  key.putRaw(L"", L"AutoConfigURL", REG_EXPAND_SZ, wbytes(L"http://wpad/%USERNAME%.pac"));
  EXPECT_EQ(sysproxy::valueText(s.get("AutoConfigURL").value()), "http://wpad/%USERNAME%.pac") << "read unexpanded";
}

TEST(RegistryStore, EnableAndRestoreOverTheRealRegistry) {
  TestKey key;
  key.putRaw(L"", L"ProxyEnable", REG_DWORD, std::string("\0\0\0\0", 4));
  key.putRaw(L"", L"ProxyServer", REG_SZ, wbytes(L"corp.example:3128"));
  key.putRaw(L"", L"AutoConfigURL", REG_SZ, wbytes(L"http://wpad/proxy.pac"));
  key.putRaw(L"\\Connections", L"DefaultConnectionSettings", REG_BINARY, record(3, 0x09, 40));
  const auto before = [&] {
    std::vector<std::optional<std::pair<DWORD, std::string>>> v;
    for (const auto& [sub, name] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"", L"ProxyEnable"}, {L"", L"ProxyServer"}, {L"", L"ProxyOverride"}, {L"", L"AutoConfigURL"},
             {L"\\Connections", L"DefaultConnectionSettings"}}) {
      v.push_back(key.readRaw(sub, name));
    }
    return v;
  };
  const auto original = before();
  sysproxy::SystemSettings settings(platform::windows::registryProxyStore(key.path));
  auto r = settings.Enable("127.0.0.1:1085", nullptr);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.backup.AutoDetect);
  auto st = settings.Inspect();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->String(), "ProxyEnable=1 ProxyServer=local override_ours=1 pac=0 blob{flags=0x1 counter=4 server=none}");
  EXPECT_FALSE(key.readRaw(L"", L"AutoConfigURL"));
  ASSERT_TRUE(settings.Restore(r.backup).value());
  EXPECT_EQ(before(), original) << "every value back as it was, the record byte for byte";
}

TEST(RegistryStore, OpeningAKeyThatCannotBeCreatedNamesIt) {
  // A key name longer than the registry's 255 characters cannot be created.
  const std::wstring path = L"Software\\OstrellTests\\" + std::wstring(300, L'k');
  auto st = platform::windows::registryProxyStore(path)();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("sysproxy: open HKCU\\Software\\OstrellTests\\kkk", 0), 0u)
      << st.error().message();
}

TEST(RunOnce, TheLogonEntryRunsTheRestoreOnlyStart) {
  auto entry = platform::windows::runOnceLogonEntry(L"C:\\Program Files\\Ostrell\\ostrell.exe");
  ASSERT_TRUE(entry.arm());
  HKEY k = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, platform::windows::kRunOnceKey, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  wchar_t buf[512];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(::RegQueryValueExW(k, L"OstrellProxyRestore", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_SZ});
  EXPECT_EQ(std::wstring(buf), L"\"C:\\Program Files\\Ostrell\\ostrell.exe\" --restore-system-proxy");
  ASSERT_TRUE(entry.disarm());
  EXPECT_EQ(::RegQueryValueExW(k, L"OstrellProxyRestore", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(entry.disarm()) << "removing a missing entry succeeds";
  ::RegCloseKey(k);
}

TEST(SessionEnd, TheHiddenWindowAnswersTheSessionEnd) {
  std::atomic<int> ended{0};
  auto w = platform::windows::SessionEndWindow::start([&] { ++ended; });
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE((*w)->running());
  // This process's window: another program of ours may have one open at the same time.
  const auto ours = [] {
    for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, L"OstrellSessionEnd", L"OstrellSessionEnd")) != nullptr;) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(h, &pid);
      if (pid == ::GetCurrentProcessId()) return h;
    }
    return HWND{nullptr};
  };
  HWND hwnd = ours();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), 1) << "the session may end";
  EXPECT_EQ(::SendMessageW(hwnd, WM_ENDSESSION, 0, 0), 0);
  EXPECT_EQ(ended, 0) << "a cancelled end is not the end";
  EXPECT_EQ(::SendMessageW(hwnd, WM_ENDSESSION, 1, 0), 0);
  EXPECT_EQ(ended, 1);
  w->reset();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_EQ(ours(), nullptr);
}

}  // namespace
