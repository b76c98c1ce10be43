// Self-update against a real HTTPS manifest and download host: the checks and their memory,
// the verified download with its progress, the disconnect and the hand-over.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sys/stat.h>

#include "app/prefs.h"
#include "app/update.h"
#include "app_fixture.h"
#include "common/bytes.h"
#include "common/crypto.h"
#include "provider_web.h"

namespace {

using namespace std::chrono_literals;
using apptest::AppHarness;
using apptest::ProviderWeb;
using apptest::TempHome;
namespace fs = std::filesystem;

const std::string kInstaller = "installer bytes " + std::string(200000, 'i');

std::string sha256Hex(const std::string& data) { return common::hexEncode(common::sha256(common::asBytes(data))); }

class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new ProviderWeb(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override {
    web_->reset();
    authority::setSettings(web_->trustSettings({"localhost", "series.example"}));
    tmp_ = testsupport::makeTempDir("update-tmp");
    testsupport::setEnv("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    authority::setSettings(authority::buildSettings());
    testsupport::unsetEnv("TMPDIR");
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A manifest for this platform offering build, with the installer served as "setup".
  void offer(std::int64_t build, const std::string& sha = sha256Hex(kInstaller), bool force = false,
             const std::string& extra = "") {
    web_->state(R"({"files":{"setup":{"data":)" + boost::json::serialize(boost::json::value(kInstaller)) +
                R"(}},"update":{"platform":")" + std::string(app::updatePlatform()) +
                R"(","current_version":"0.9.)" + std::to_string(build - 900) + R"(","current_build":{"n":")" +
                std::to_string(build) + R"("},"minimum_supported_build":{"n":"900"},"download_url":")" +
                web_->url("/files/setup") + R"(","sha256":)" + boost::json::serialize(boost::json::value(sha)) + R"(,"force_update":)" +
                (force ? "true" : "false") + R"(,"release_notes":"Исправления")" + extra + "}}");
  }

  // An installed copy (elevated), with a launcher that records what it was handed.
  app::App::Options options() {
    app::App::Options o;
    o.systemProxyMode = false;
    o.ports.isAdministrator = [] { return true; };
    o.ports.launchInstaller = [this](const std::string& path) -> common::Status {
      launched_.push_back(path);
      auto bytes = common::readFile(path);
      launchedBytes_.push_back(bytes ? *bytes : "<unreadable>");
      return launchResult_;
    };
    o.ports.quit = [this] {
      std::lock_guard lock(mu_);
      quit_ = true;
      quitCv_.notify_all();
    };
    o.updateQuitDelay = 0ms;
    o.wallClock = [this] { return now_; };
    return o;
  }

  static std::vector<std::string> progress(const apptest::CallResult& r) {
    std::vector<std::string> out;
    for (const auto& [name, p] : r.events) {
      if (name == "zr:update-progress") {
        out.push_back(std::string(p.at("phase").as_string()) + " " + std::to_string(p.at("percent").as_int64()));
      } else {
        out.push_back(name + " " + boost::json::serialize(p));
      }
    }
    return out;
  }
  std::vector<fs::path> downloads() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  TempHome home_;
  fs::path tmp_;
  std::vector<std::string> launched_, launchedBytes_;
  common::Status launchResult_;
  std::mutex mu_;
  std::condition_variable quitCv_;
  bool quit_ = false;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 500000h;
  static inline ProviderWeb* web_ = nullptr;
};

TEST_F(Update, ManualCheckOffersOnlyANewerBuildOfThisPlatform) {
  AppHarness h(options());
  struct Case {
    std::string state;
    std::string want;  // the answer's JSON, or "error: …"
  };
  offer(919);
  EXPECT_EQ(boost::json::serialize(h.call("CheckWindowsUpdate").value), "null") << "919 is this build";
  offer(920);
  auto r = h.call("CheckWindowsUpdate");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(boost::json::serialize(r.value),
            R"({"version":"0.9.20","build":920,"minimum_supported_build":900,"download_url":")" + web_->url("/files/setup") +
                R"(","sha256":")" + sha256Hex(kInstaller) + R"(","force_update":false,"notes":"Исправления"})");

  web_->state(R"({"update":{"platform":"macos","current_build":{"n":"999"}}})");
  r = h.call("CheckWindowsUpdate");
  EXPECT_TRUE(r.ok && r.value.is_null()) << "another platform offers nothing, without error: " << r.raw;

  offer(920);
  web_->state(R"({"tamper":true})");
  EXPECT_EQ(h.call("CheckWindowsUpdate").error, "invalid authority signature");
  web_->state(R"({"tamper":false,"update_code":404})");
  EXPECT_EQ(h.call("CheckWindowsUpdate").error, "authority returned HTTP 404");
}

TEST_F(Update, CopyThatIsNotInstalledGetsTheDownloadPage) {
  offer(920);
  auto o = options();
  o.ports.isAdministrator = [] { return false; };  // and no service: the ports have none
  AppHarness h(std::move(o));
  for (const char* method : {"CheckWindowsUpdate", "CheckWindowsUpdateAuto"}) {
    auto r = h.call(method);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value.at("download_page"), "https://zr-vpn.example/download") << method;
  }
  auto r = h.call("StartWindowsUpdate");
  EXPECT_EQ(r.error, "приложение запущено без установки и без прав администратора: скачайте новую версию по ссылке и "
                     "распакуйте её вместо прежней");
  EXPECT_TRUE(downloads().empty());
}

TEST_F(Update, AutomaticCheckOffersABuildOncePerDayUnlessForced) {
  AppHarness h(options());
  offer(920);
  const auto offered = [&] {
    auto r = h.call("CheckWindowsUpdateAuto");
    EXPECT_TRUE(r.ok) << r.raw;
    return !r.value.is_null();
  };
  EXPECT_TRUE(offered());
  auto prefs = app::readAppPrefs().prefs;
  EXPECT_EQ(prefs.LastUpdatePromptBuild, 920);
  EXPECT_EQ(prefs.LastUpdatePromptUnix, std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count());
  now_ += 23h + 59min;
  EXPECT_FALSE(offered());
  EXPECT_TRUE(h.call("CheckWindowsUpdate").value.is_object()) << "the manual check always offers it";
  now_ += 2min;
  EXPECT_TRUE(offered()) << "a day later";
  now_ += 1h;
  offer(921);
  EXPECT_TRUE(offered()) << "a newer build at once";

  offer(922, sha256Hex(kInstaller), true);
  const auto before = app::readAppPrefs().prefs;
  EXPECT_TRUE(offered());
  EXPECT_TRUE(offered());
  EXPECT_EQ(app::readAppPrefs().prefs, before) << "a forced update records nothing";
}

TEST_F(Update, DownloadVerifiesAndHandsOverTheInstaller) {
  std::string upper = sha256Hex(kInstaller);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  offer(920, "  " + upper + " \t");
  AppHarness h(options());
  auto r = h.call("StartWindowsUpdate");
  ASSERT_TRUE(r.ok) << r.raw;
  const auto p = progress(r);
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.front(), "download 0");
  EXPECT_EQ(p[p.size() - 3], "download 100");
  EXPECT_EQ(p[p.size() - 2], "verify 100");
  EXPECT_EQ(p.back(), R"(zr:update-launching "0.9.20")");
  for (std::size_t i = 1; i + 2 < p.size(); ++i) {
    EXPECT_LT(std::stoi(p[i - 1].substr(9)), std::stoi(p[i].substr(9))) << "each percentage once, rising";
  }
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launchedBytes_[0], kInstaller);
  const fs::path file = launched_[0];
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("zrupdate"));
  EXPECT_EQ(file.parent_path().parent_path(), tmp_);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder of this user alone";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_lock lock(mu_);
  EXPECT_TRUE(quitCv_.wait_for(lock, 10s, [&] { return quit_; })) << "the application quits after the launch";
}

TEST_F(Update, DownloadFailures) {
  AppHarness h(options());
  struct Case {
    std::string state;
    std::string want;
    std::vector<std::string> events;
  };
  const std::string mismatch = "контрольная сумма не совпала — файл повреждён, обновление отменено";
  offer(920, std::string(64, '0'));
  auto r = h.call("StartWindowsUpdate");
  EXPECT_EQ(r.error, mismatch);
  EXPECT_EQ(progress(r).back(), "zr:update-error " + common::jsonQuote(mismatch));
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_TRUE(fs::is_empty(downloads()[0])) << "the damaged file is deleted";

  offer(920);
  web_->state(R"({"file_code":404})");
  r = h.call("StartWindowsUpdate");
  EXPECT_EQ(r.error, "сервер обновлений вернул HTTP 404");
  EXPECT_EQ(progress(r), (std::vector<std::string>{"download 0", R"(zr:update-error "сервер обновлений вернул HTTP 404")"}));
  EXPECT_EQ(downloads().size(), 1u) << "no folder for a refused download";

  offer(919);
  EXPECT_EQ(h.call("StartWindowsUpdate").error, "обновление не требуется");
  offer(920, "");
  EXPECT_EQ(h.call("StartWindowsUpdate").error, "в манифесте обновления нет ссылки или контрольной суммы");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(Update, WithoutALengthOnlyTheFirstAndLastProgress) {
  offer(920);
  web_->state(R"({"nolength":true})");
  AppHarness h(options());
  auto r = h.call("StartWindowsUpdate");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(progress(r), (std::vector<std::string>{"download 0", "verify 100", R"(zr:update-launching "0.9.20")"}));
  EXPECT_EQ(launchedBytes_.at(0), kInstaller);
}

// A connection runs: the update disconnects first. During that wait another process of the
// user swaps the installer; what was verified is gone, so nothing is started.
TEST_F(Update, InstallerReplacedDuringTheDisconnectIsNeverLaunched) {
  for (const bool swapContent : {false, true}) {
    SCOPED_TRACE(swapContent ? "written over in place" : "renamed over");
    offer(920);
    auto o = options();
    o.ports.runDesktopTunnel = [this, swapContent](std::stop_token ctx, client::Options) -> common::Status {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, ctx, [] { return false; });
      for (const auto& dir : downloads()) {
        const auto f = dir / "ostrell-setup.deb";
        if (!fs::exists(f)) continue;
        if (swapContent) {
          std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << "evil";
        } else {
          std::ofstream(dir / "evil") << "evil installer";
          fs::rename(dir / "evil", f);
        }
      }
      return {};
    };
    AppHarness h(std::move(o));
    ASSERT_TRUE(h.call("Connect", R"({"server":"series.example:999","secretKey":"tok"})").ok);
    auto r = h.call("StartWindowsUpdate");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(launched_.empty()) << "a file that changed after the check is never started";
    EXPECT_TRUE(apptest::anyDiagnosticContains("disconnect before update"));
    EXPECT_FALSE(h.app().seriesRunning());
  }
}

TEST_F(Update, DeclinedElevationLeavesTheAppRunningAndDisconnected) {
  offer(920);
  launchResult_ = common::Error(app::ErrElevationDeclined);
  auto o = options();
  o.ports.runDesktopTunnel = [](std::stop_token ctx, client::Options) -> common::Status {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx, [] { return false; });
    return {};
  };
  AppHarness h(std::move(o));
  ASSERT_TRUE(h.call("Connect", R"({"server":"series.example:999","secretKey":"tok"})").ok);
  ASSERT_TRUE(h.app().seriesRunning());
  auto r = h.call("StartWindowsUpdate");
  EXPECT_EQ(r.error, "обновление отменено");
  EXPECT_EQ(progress(r).back(), R"(zr:update-error "обновление отменено")");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_FALSE(h.app().seriesRunning());
  EXPECT_FALSE(h.app().seriesTaskActive()) << "the disconnect wait saw the series end";
  h.app().awaitSupportTasks();
  EXPECT_FALSE(quit_) << "the application keeps running";
  EXPECT_FALSE(app::quitting);
}

}  // namespace
