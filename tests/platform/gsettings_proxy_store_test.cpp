// The desktop's proxy settings as the settings store, against GIO's keyfile backend in a
// private folder, with the gsettings tool as the other side (what the user or the desktop
// writes and reads).
#include <gtest/gtest.h>

#include "platform/linux/gsettings_proxy_store.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"
#include "sysproxy/sysproxy.h"

namespace {

namespace fs = std::filesystem;

// GIO picks its backend once per process: every test here sets it first (ctest runs each
// test in a process of its own).
class DesktopSettings {
 public:
  explicit DesktopSettings(const char* backend = "keyfile") {
    root_ = testsupport::makeTempDir("gsettings");
    testsupport::setEnv("XDG_CONFIG_HOME", root_.string());
    testsupport::setEnv("GSETTINGS_BACKEND", backend);
  }
  ~DesktopSettings() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string tool(const std::string& args) { return testsupport::gsettings(args); }
  static std::string proxyState() { return testsupport::desktopProxyState(); }
  std::string keyfile() const { return testsupport::settingsKeyfile(root_); }

 private:
  fs::path root_;
};

constexpr const char* kAddr = "127.0.0.1:1085";

TEST(GSettingsProxyStore, EnableAndRestoreGiveTheUsersSettingsBackByteForByte) {
  struct Case {
    const char* why;
    std::vector<std::string> user;  // gsettings set … commands
  };
  DesktopSettings d;
  for (const auto& c : std::vector<Case>{
           {"nothing set", {}},
           {"a manual proxy for http with its own bypass list",
            {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy.http host corp.example",
             "org.gnome.system.proxy.http port 3128", "org.gnome.system.proxy ignore-hosts \"['*.corp', '10.0.0.0/8']\""}},
           {"automatic configuration from a PAC script",
            {"org.gnome.system.proxy mode auto", "org.gnome.system.proxy autoconfig-url 'http://wpad/x.pac'"}},
           {"socks only, mode none", {"org.gnome.system.proxy.socks host s.example", "org.gnome.system.proxy.socks port 1080"}},
       }) {
    ASSERT_EQ(DesktopSettings::tool("reset-recursively org.gnome.system.proxy"), "");
    for (const auto& cmd : c.user) ASSERT_EQ(DesktopSettings::tool("set " + cmd), "") << cmd;
    const std::string before = d.keyfile();
    EXPECT_EQ(before.empty(), c.user.empty()) << c.why;
    const std::string stateBefore = DesktopSettings::proxyState();
    sysproxy::SystemSettings s(platform::linuxos::gsettingsProxyStore());

    auto r = s.Enable(kAddr, nullptr);
    ASSERT_TRUE(r.status) << c.why << ": " << r.status.error().message();
    EXPECT_FALSE(r.backup.Recovered) << c.why;
    const std::string on = DesktopSettings::proxyState();
    for (const char* want : {"org.gnome.system.proxy mode 'manual'", "org.gnome.system.proxy.http host '127.0.0.1'",
                             "org.gnome.system.proxy.http port 1085", "org.gnome.system.proxy.https host '127.0.0.1'",
                             "org.gnome.system.proxy.https port 1085", "org.gnome.system.proxy.socks host '127.0.0.1'",
                             "org.gnome.system.proxy.socks port 1085", "org.gnome.system.proxy autoconfig-url ''",
                             "'127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16'", "'192.168.0.0/16'"}) {
      EXPECT_NE(on.find(want), std::string::npos) << c.why << ": " << want << " in\n" << on;
    }
    auto st = s.Inspect();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "ProxyEnable=1 ProxyServer=local override_ours=1 pac=0 blob=none") << c.why;

    auto restored = s.Restore(r.backup);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(*restored) << c.why;
    EXPECT_EQ(d.keyfile(), before) << c.why;
    EXPECT_EQ(DesktopSettings::proxyState(), stateBefore) << c.why;
  }
}

TEST(GSettingsProxyStore, AChangeByTheUserIsLeftAloneAndALeftoverIsCleared) {
  DesktopSettings d;
  sysproxy::SystemSettings s(platform::linuxos::gsettingsProxyStore());
  auto r = s.Enable(kAddr, nullptr);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(DesktopSettings::tool("set org.gnome.system.proxy.https host other.example"), "");
  const std::string changed = d.keyfile();
  EXPECT_FALSE(s.Restore(r.backup).value()) << "one scheme points elsewhere now";
  EXPECT_EQ(d.keyfile(), changed);

  ASSERT_EQ(DesktopSettings::tool("set org.gnome.system.proxy.https host 127.0.0.1"), "");  // ours again, as a crash leaves it
  auto again = s.Enable("127.0.0.1:1090", nullptr);
  ASSERT_TRUE(again.status);
  EXPECT_TRUE(again.backup.Recovered) << "the earlier run's settings had no usable backup";
  auto cleared = s.ClearLeftover();
  ASSERT_TRUE(cleared.status);
  EXPECT_TRUE(cleared.cleared);
  const std::string off = DesktopSettings::proxyState();
  EXPECT_NE(off.find("org.gnome.system.proxy mode 'none'"), std::string::npos) << off;
  EXPECT_NE(off.find("org.gnome.system.proxy.http host ''"), std::string::npos) << off;
}

TEST(GSettingsProxyStore, WithoutStorageTheDesktopHasNoSettings) {
  DesktopSettings d("memory");
  sysproxy::SystemSettings s(platform::linuxos::gsettingsProxyStore());
  auto r = s.Enable(kAddr, nullptr);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(common::Is(r.status.error(), sysproxy::ErrUnsupported));
  EXPECT_EQ(r.status.error().message(),
            "sysproxy: this desktop keeps no proxy settings (GSettings has no storage, only memory)");
}

TEST(GSettingsProxyStore, WithoutTheSchemaTheDesktopHasNoSettings) {
  DesktopSettings d;
  const auto empty = testsupport::makeTempDir("noschemas");
  testsupport::setEnv("XDG_DATA_DIRS", empty.string());
  testsupport::unsetEnv("GSETTINGS_SCHEMA_DIR");
  sysproxy::SystemSettings s(platform::linuxos::gsettingsProxyStore());
  auto st = s.Inspect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), sysproxy::ErrUnsupported));
  EXPECT_EQ(st.error().message(),
            "sysproxy: this desktop has no proxy settings (GSettings schema org.gnome.system.proxy is not installed)");
  fs::remove_all(empty);
}

}  // namespace
