// Crash safety of the proxy mode as a user meets it: `ostrell-cli connect --mode proxy
// --series` points the desktop's proxy settings (GIO's keyfile backend in a private folder)
// at its local proxy and is killed with SIGKILL at every step between writing the mark and
// clearing it; the next start, the restore-only start and the logon entry itself each put
// the user's settings back byte for byte, unless the user changed them meanwhile.
#include <gtest/gtest.h>

#include <fstream>

#include "profiledb/temp_home.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

class ProxyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = home_.root() / "config";
    testsupport::setEnv("GSETTINGS_BACKEND", "keyfile");
    manifest_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        OSTRELL_PYTHON, (testsupport::fixturesDir() / "manifest_test_server.py").string(), "--certs",
        testsupport::certsDir().string(), "--key-file", (home_.root() / "key.txt").string()});
    port_ = manifest_->waitForLine("PORT ", 20s);
    ASSERT_FALSE(port_.empty()) << "the manifest server did not start";
    std::ifstream(home_.root() / "key.txt") >> key_;
  }

  // The user's own proxy: manual, for http, with a bypass list.
  void userSettings() {
    ASSERT_EQ(testsupport::gsettings("reset-recursively org.gnome.system.proxy"), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy.http host corp.example"), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy.http port 3128"), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy ignore-hosts \"['*.corp', 'localhost']\""), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy mode manual"), "");
  }

  std::vector<std::string> cli(std::vector<std::string> args, const std::string& killBefore = "") {
    std::vector<std::string> argv{"env",
                                  "OSTRELL_CLOCK_SOURCE=none",
                                  "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(),
                                  "OSTRELL_MANIFEST_URL=https://127.0.0.1:" + port_ + "/manifest?h=localhost",
                                  "OSTRELL_MANIFEST_KEY=" + key_,
                                  "OSTRELL_TEST_KILL_BEFORE_STEP=" + killBefore,
                                  OSTRELL_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // A proxy-mode series whose node cannot be reached: it sets the proxy, fails its first
  // attempt and puts the settings back, unless the kill comes first.
  std::optional<int> runSeries(const std::string& killBefore) {
    ChildProcess p(cli({"connect", "vpn://localhost:999/crash-token", "--series", "--mode", "proxy"}, killBefore));
    return p.waitExit(30s);
  }
  std::string prefs() { return profiledb_test::readAll(home_.dir() / "prefs.json"); }
  fs::path logonEntry() const { return config_ / "autostart" / "ostrell-proxy-restore.desktop"; }

  // The command the desktop runs at login, from the entry's Exec line.
  std::vector<std::string> logonCommand() {
    std::ifstream in(logonEntry());
    std::string line;
    // Exec="<program>" <argument> (no std::regex: GCC 12 warns inside it under the sanitizers).
    while (std::getline(in, line)) {
      if (line.rfind("Exec=\"", 0) != 0) continue;
      const auto close = line.find('"', 6);
      if (close == std::string::npos || line.find('\\') < close || close + 2 > line.size() || line[close + 1] != ' ') {
        continue;
      }
      const std::string arg = line.substr(close + 2);
      if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) continue;
      return {line.substr(6, close - 6), arg};
    }
    return {};
  }

  profiledb_test::TempHome home_;
  fs::path config_;
  std::unique_ptr<ChildProcess> manifest_;
  std::string port_, key_;
};

TEST_F(ProxyCrash, AKillAtAnyStepIsUndoneByTheNextStartTheRestoreOnlyStartOrTheLogonEntry) {
  ASSERT_NO_FATAL_FAILURE(userSettings());
  const std::string before = testsupport::settingsKeyfile(config_);
  const std::string state = testsupport::desktopProxyState();
  ASSERT_EQ(runSeries(""), 1) << "the unreachable node ends the series";
  EXPECT_EQ(testsupport::settingsKeyfile(config_), before) << "a run that ends by itself restores";

  // Steps: the four changes and the notification of the change, then the four writes and the
  // notification of the restore (step 6 is the state of a connected run).
  for (int step = 1; step <= 10; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    ASSERT_EQ(runSeries(std::to_string(step)), 128 + 9);
    EXPECT_NE(prefs().find("\"system_proxy_set\": true"), std::string::npos) << "the mark is on disk:\n" << prefs();
    ASSERT_TRUE(fs::exists(logonEntry())) << "the logon entry is written with the mark";
    if (step >= 2 && step <= 6) {
      EXPECT_NE(testsupport::settingsKeyfile(config_), before) << "the settings are ours now";
    }

    std::vector<std::string> recover;
    switch (step % 3) {
      case 0: recover = cli({"call", "GetProxyStatus"}); break;  // the next start of the program
      case 1: recover = cli({"--restore-system-proxy"}); break;
      case 2: recover = logonCommand(); break;  // what the desktop runs at the next login
    }
    ASSERT_FALSE(recover.empty()) << "no Exec line in the logon entry";
    ChildProcess r(recover);
    ASSERT_EQ(r.waitExit(30s), 0);
    EXPECT_EQ(testsupport::settingsKeyfile(config_), before) << "the user's settings are back byte for byte";
    EXPECT_EQ(testsupport::desktopProxyState(), state);
    EXPECT_EQ(prefs().find("system_proxy"), std::string::npos) << "the mark is gone:\n" << prefs();
    EXPECT_FALSE(fs::exists(logonEntry())) << "the logon entry is gone with the mark";
  }
}

TEST_F(ProxyCrash, SettingsTheUserChangedAfterTheCrashAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(userSettings());
  ASSERT_EQ(runSeries("6"), 128 + 9);  // killed while connected
  ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy.http host home.example"), "");
  const std::string changed = testsupport::settingsKeyfile(config_);
  ChildProcess r(cli({"--restore-system-proxy"}));
  ASSERT_EQ(r.waitExit(30s), 0);
  EXPECT_EQ(testsupport::settingsKeyfile(config_), changed) << "nothing touched";
  EXPECT_EQ(prefs().find("system_proxy"), std::string::npos) << "nothing is owed any more";
}

}  // namespace
