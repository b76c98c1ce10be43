// The proxy-mode runtime over an in-memory settings store: when the settings are pointed at
// the local proxy and put back, the mark in prefs.json, the logon entry, the session-end
// release, the recovery paths and what the page hears.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/prefs.h"
#include "app_fixture.h"
#include "authority/settings.h"
#include "platform/fake/fake_settings_store.h"
#include "proxy/errors.h"

namespace {

using namespace std::chrono_literals;
using apptest::AppHarness;
using apptest::anyDiagnosticContains;
using Events = AppHarness::Events;
using platform::fake::FakeSettings;
using sysproxy::dwordValue;
using sysproxy::textValue;

constexpr const char* kConnect = R"({"server":"proxy.example:999","secretKey":"proxy-token"})";

// A local proxy that only has an address.
struct FakeProxy : app::LocalProxy {
  explicit FakeProxy(int p) : port(p) {}
  std::string Addr() const override { return "127.0.0.1:" + std::to_string(port); }
  int Port() const override { return port; }
  client::ProxyDetach Attach(userstack::Stack&, const client::ProxyRoutingLists&) override { return {}; }
  common::Status Close() override {
    ++closed;
    return {};
  }
  int port;
  std::atomic<int> closed{0};
};

class ProxyRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = authority::buildSettings();
    s.builtinHosts.push_back("proxy.example");
    authority::setSettings(s);
    ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ConnectionMode = "proxy"; }));
    // The user's own settings before the client ever ran.
    fake_->put("ProxyEnable", dwordValue(1));
    fake_->put("ProxyServer", textValue("corp.example:3128"));
    fake_->put("AutoConfigURL", textValue("http://wpad/proxy.pac"));
    user_ = fake_->values();
  }
  void TearDown() override { authority::setSettings(authority::buildSettings()); }

  app::App::Options options() {
    app::App::Options o;
    o.systemProxyMode = true;
    o.ports.systemProxy = sysproxy::SystemSettings(fake_->opener());
    o.ports.logonEntry.arm = [this] {
      std::lock_guard lock(mu_);
      logon_.push_back("arm");
      return armResult_;
    };
    o.ports.logonEntry.disarm = [this] {
      std::lock_guard lock(mu_);
      logon_.push_back("disarm");
      return common::Status{};
    };
    o.ports.listenLocalProxy = [this](int preferred) -> common::Result<std::shared_ptr<app::LocalProxy>> {
      preferred_.push_back(preferred);
      if (listen_) return listen_(preferred);
      proxy_ = std::make_shared<FakeProxy>(1087);
      return std::shared_ptr<app::LocalProxy>(proxy_);
    };
    o.ports.runProxy = [this](std::stop_token ctx, client::ProxyAttach, client::Options opts) -> common::Status {
      opts.Event("Connected: adapter=proxy ip=10.8.0.2 mtu=1400 udp=443 cipher=aes-128-gcm lanes=0");
      // Polled: a condition_variable_any wait on the stop token (a stop_callback) can hang the
      // MinGW build when the stop races the callback's removal.
      while (!ctx.stop_requested() && !endAttempt_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return common::Status{};
    };
    return o;
  }
  std::vector<std::string> logon() {
    std::lock_guard lock(mu_);
    return logon_;
  }
  static app::appPrefs prefs() { return app::loadAppPrefsChecked().value(); }
  static bool hasProxyEvent(const Events& ev, bool active) {
    for (const auto& [n, p] : ev) {
      if (n == "zr:proxy" && p.at("active").as_bool() == active) return true;
    }
    return false;
  }
  static int count(const Events& ev, std::string_view name) {
    int n = 0;
    for (const auto& e : ev) n += e.first == name;
    return n;
  }

  apptest::TempHome home_;
  std::shared_ptr<FakeSettings> fake_ = std::make_shared<FakeSettings>();
  std::map<std::string, sysproxy::Value> user_;
  std::mutex mu_;
  std::vector<std::string> logon_;
  common::Status armResult_;
  std::vector<int> preferred_;
  std::function<common::Result<std::shared_ptr<app::LocalProxy>>(int)> listen_;
  std::shared_ptr<FakeProxy> proxy_;
  std::atomic<bool> endAttempt_{false};
};

TEST_F(ProxyRuntimeTest, ConnectSetsTheProxyAfterTheMarkAndDisconnectPutsItBack) {
  // The mark must be on disk before the first change reaches the store.
  struct Watching : sysproxy::SettingsStore {
    std::unique_ptr<sysproxy::SettingsStore> inner;
    std::optional<app::appPrefs>* seen;
    common::Result<std::optional<sysproxy::Value>> get(std::string_view n) override { return inner->get(n); }
    common::Status set(std::string_view n, const sysproxy::Value& v) override {
      if (!*seen) *seen = prefs();
      return inner->set(n, v);
    }
    common::Status del(std::string_view n) override { return inner->del(n); }
    common::Status notify() override { return inner->notify(); }
  };
  std::optional<app::appPrefs> atFirstChange;
  auto o = options();
  o.ports.systemProxy = sysproxy::SystemSettings(
      [&, open = fake_->opener()]() -> common::Result<std::unique_ptr<sysproxy::SettingsStore>> {
        auto w = std::make_unique<Watching>();
        w->inner = std::move(open().value());
        w->seen = &atFirstChange;
        return std::unique_ptr<sysproxy::SettingsStore>(std::move(w));
      });
  AppHarness h(std::move(o));
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  auto ev = h.eventsUntil([](const Events& e) {
    return !e.empty() && e.back().first == "zr:status" && e.back().second.at("state") == "connected";
  });
  ASSERT_TRUE(hasProxyEvent(ev, true));

  ASSERT_TRUE(atFirstChange);
  EXPECT_TRUE(atFirstChange->SystemProxySet) << "the mark was written before any change";
  EXPECT_TRUE(atFirstChange->SystemProxyBackup);
  auto status = h.call("GetProxyStatus");
  EXPECT_EQ(boost::json::serialize(status.value), R"({"address":"127.0.0.1:1087","active":true,"system_proxy":true})");
  auto p = prefs();
  EXPECT_TRUE(p.SystemProxySet);
  ASSERT_TRUE(p.SystemProxyBackup);
  EXPECT_EQ(p.SystemProxyBackup->Values, user_);
  EXPECT_EQ(p.ProxyPort, 1087);
  EXPECT_EQ(logon(), (std::vector<std::string>{"disarm", "arm"}))
      << "nothing owed at start-up; the logon entry is written with the mark";
  EXPECT_EQ(sysproxy::valueText(fake_->values()["ProxyServer"]), "127.0.0.1:1087");
  EXPECT_TRUE(anyDiagnosticContains("system proxy set: 127.0.0.1:1087 recovered=false auto_detect_off=false"));
  EXPECT_TRUE(anyDiagnosticContains("local proxy listening on 127.0.0.1:1087"));

  auto d = h.call("Disconnect");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(fake_->values(), user_) << "the user's settings are back";
  EXPECT_FALSE(prefs().SystemProxySet);
  EXPECT_FALSE(prefs().SystemProxyBackup);
  EXPECT_EQ(logon(), (std::vector<std::string>{"disarm", "arm", "disarm"}));
  EXPECT_EQ(proxy_->closed, 1);
  ASSERT_FALSE(d.events.empty());
  EXPECT_EQ(d.events[0].first, "zr:proxy") << "the stop is announced before anything says disconnected";
  EXPECT_EQ(boost::json::serialize(d.events[0].second), R"({"address":"127.0.0.1:1087","active":false,"system_proxy":false})");
  for (std::size_t i = 1; i < d.events.size(); ++i) {
    EXPECT_EQ(boost::json::serialize(d.events[i].second), R"({"state":"disconnected"})");
  }
  EXPECT_TRUE(anyDiagnosticContains("system proxy restore (disconnect): restored=true"));
  EXPECT_TRUE(anyDiagnosticContains("local proxy stopped (disconnect)"));
  h.app().awaitSeries();
  EXPECT_EQ(proxy_->closed, 1) << "the ending series does not stop the runtime again";
}

TEST_F(ProxyRuntimeTest, ADisconnectRacingWithTheSeriesEndRestoresOnce) {
  std::promise<void> running;
  auto o = options();
  o.ports.runProxy = [&](std::stop_token, client::ProxyAttach, client::Options) -> common::Status {
    running.set_value();
    return common::Error("node unreachable");  // never connected: the series ends by itself
  };
  AppHarness h(std::move(o));
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  running.get_future().wait();
  h.app().Disconnect();
  h.app().awaitSeries();
  auto ev = h.eventsUntil([](const Events& e) { return count(e, "zr:proxy") >= 2; });
  int stops = 0;
  for (const auto& [n, p] : ev) stops += n == "zr:proxy" && !p.at("active").as_bool();
  EXPECT_EQ(stops, 1) << "one zr:proxy for the stop";
  int restores = 0;
  for (const auto& j : fake_->journal()) restores += j == "set AutoConfigURL";
  EXPECT_EQ(restores, 1) << "restored once";
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_EQ(proxy_->closed, 1);
}

TEST_F(ProxyRuntimeTest, ACrashLeavesTheMarkAndTheNextStartRestores) {
  // What a run killed while connected leaves behind.
  sysproxy::SystemSettings settings(fake_->opener());
  auto r = settings.Enable("127.0.0.1:1085", [](const sysproxy::Backup& b) {
    return app::updateAppPrefs([&](app::appPrefs& p) {
      p.SystemProxySet = true;
      p.SystemProxyBackup = b;
    });
  });
  ASSERT_TRUE(r.status);
  AppHarness h(options());  // the start-up hook recovers
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_FALSE(prefs().SystemProxySet);
  EXPECT_EQ(logon(), (std::vector<std::string>{"disarm", "disarm"})) << "mark cleared, then nothing owed";
  EXPECT_TRUE(anyDiagnosticContains("system proxy restore (startup): restored=true"));
}

TEST_F(ProxyRuntimeTest, TheUserChangedTheProxyMeanwhile) {
  AppHarness h(options());
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  ASSERT_TRUE(hasProxyEvent(h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); }), true));
  fake_->put("ProxyServer", textValue("home.example:8080"));
  const auto changed = fake_->values();
  ASSERT_TRUE(h.call("Disconnect").ok);
  EXPECT_EQ(fake_->values(), changed) << "nothing touched";
  EXPECT_FALSE(prefs().SystemProxySet) << "nothing is owed any more";
  EXPECT_TRUE(anyDiagnosticContains("system proxy restore (disconnect): restored=false"));
}

TEST_F(ProxyRuntimeTest, EnableFailingAfterTheBackupWasSavedRestoresAndClearsTheMark) {
  fake_->faults().set = {"ProxyOverride"};
  AppHarness h(options());
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  auto ev = h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_FALSE(prefs().SystemProxySet);
  EXPECT_EQ(logon(), (std::vector<std::string>{"disarm", "arm", "disarm"}));
  EXPECT_TRUE(anyDiagnosticContains("system proxy not set: sysproxy: set ProxyOverride: Access is denied."));
  bool told = false;
  for (const auto& [n, p] : ev) {
    told |= n == "zr:log" && p.as_string() == "System proxy not set: sysproxy: set ProxyOverride: Access is denied.";
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(boost::json::serialize(h.call("GetProxyStatus").value),
            R"({"address":"127.0.0.1:1087","active":true,"system_proxy":false})")
      << "the local proxy keeps running without the system setting";
  h.app().Disconnect();
}

TEST_F(ProxyRuntimeTest, AnOwedRestoreThatFailsKeepsTheMarkAndTheNewSeriesLeavesTheSettingsAlone) {
  sysproxy::Backup b;
  b.Server = "127.0.0.1:1085";
  ASSERT_TRUE(app::updateAppPrefs([&](app::appPrefs& p) {
    p.SystemProxySet = true;
    p.SystemProxyBackup = b;
  }));
  fake_->put("ProxyServer", textValue("127.0.0.1:1085"));
  fake_->faults().set = {"ProxyEnable"};
  fake_->faults().del = {"ProxyEnable"};
  AppHarness h(options());
  EXPECT_TRUE(prefs().SystemProxySet) << "start-up could not restore";
  fake_->clearJournal();
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  auto ev = h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  bool told = false;
  for (const auto& [n, p] : ev) {
    told |= n == "zr:log" && p.as_string() == "System proxy not set: the previous proxy settings could not be restored yet";
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(anyDiagnosticContains("system proxy not set: previous values not restored yet"));
  EXPECT_EQ(sysproxy::valueText(fake_->values()["ProxyServer"]), "127.0.0.1:1085") << "not pointed at the new proxy";
  EXPECT_TRUE(prefs().SystemProxySet);
  h.app().Disconnect();
}

TEST_F(ProxyRuntimeTest, TheLocalProxyCannotStart) {
  struct Case {
    common::Error err;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {common::Error(proxy::ErrNoPort), "proxy-port-busy: could not start the local proxy: proxy: no free local port"},
           {common::Error("listen: access denied"), "proxy-start-failed: could not start the local proxy: listen: access denied"},
       }) {
    listen_ = [&](int) -> common::Result<std::shared_ptr<app::LocalProxy>> { return c.err; };
    AppHarness h(options());
    ASSERT_TRUE(h.call("Connect", kConnect).ok);
    auto ev = h.eventsUntil([](const Events& e) {
      return !e.empty() && e.back().first == "zr:status" && e.back().second.at("state") == "disconnected";
    });
    ASSERT_GE(count(ev, "zr:error"), 1) << c.want;
    for (const auto& [n, p] : ev) {
      if (n == "zr:error") {
        EXPECT_EQ(p.as_string(), c.want);
      }
    }
    EXPECT_EQ(fake_->values(), user_);
    h.app().awaitSeries();
  }
}

TEST_F(ProxyRuntimeTest, ASessionEndDuringAStartLeavesTheWorkToTheStart) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  listen_ = [&](int) -> common::Result<std::shared_ptr<app::LocalProxy>> {
    entered.set_value();
    released.wait();  // the start holds proxyMu meanwhile
    proxy_ = std::make_shared<FakeProxy>(1088);
    return std::shared_ptr<app::LocalProxy>(proxy_);
  };
  AppHarness h(options());
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  h.app().releaseSystemProxyForSessionEnd(true);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 690ms) << "waits its 700 ms for proxyMu";
  EXPECT_TRUE(anyDiagnosticContains("session end: proxy start/stop in progress, system proxy left to it"));
  release.set_value();
  h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  EXPECT_TRUE(anyDiagnosticContains("system proxy not set: Windows session is ending"));
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_FALSE(prefs().SystemProxySet);
  h.app().Disconnect();
}

TEST_F(ProxyRuntimeTest, ASessionEndRestoresAndTheLaterStopDoesNotRestoreAgain) {
  AppHarness h(options());
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  h.app().releaseSystemProxyForSessionEnd(true);
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_FALSE(prefs().SystemProxySet);
  EXPECT_EQ(boost::json::serialize(h.call("GetProxyStatus").value),
            R"({"address":"127.0.0.1:1087","active":true,"system_proxy":false})")
      << "the local proxy keeps running until the process ends";
  fake_->clearJournal();
  h.app().Disconnect();
  EXPECT_TRUE(fake_->journal().empty()) << "nothing restored twice";
}

TEST_F(ProxyRuntimeTest, TwoConnectsInARowPreferTheLastPortAndTheIdleStatusUsesIt) {
  listen_ = [](int preferred) -> common::Result<std::shared_ptr<app::LocalProxy>> {
    return app::listenLocalProxy(preferred);
  };
  AppHarness h(options());
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  const auto first = prefs().ProxyPort;
  ASSERT_GE(first, 1080);
  h.app().Disconnect();
  h.app().awaitSeries();
  EXPECT_EQ(boost::json::serialize(h.call("GetProxyStatus").value),
            R"({"address":"127.0.0.1:)" + std::to_string(first) + R"(","active":false,"system_proxy":false})");
  ASSERT_TRUE(h.call("Connect", kConnect).ok);
  h.eventsUntil([](const Events& e) { return hasProxyEvent(e, true); });
  EXPECT_EQ(preferred_, (std::vector<int>{0, static_cast<int>(first)}));
  EXPECT_EQ(prefs().ProxyPort, first) << "the free last port is taken again";
  h.app().Disconnect();

  ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 1100; }));
  EXPECT_EQ(h.call("GetProxyStatus").value.at("address").as_string(), "127.0.0.1:1080") << "1100 is out of range";
}

TEST_F(ProxyRuntimeTest, RestoreOnlyStart) {
  const auto mark = [&] {
    sysproxy::SystemSettings settings(fake_->opener());
    ASSERT_TRUE(settings
                    .Enable("127.0.0.1:1085",
                            [](const sysproxy::Backup& b) {
                              return app::updateAppPrefs([&](app::appPrefs& p) {
                                p.SystemProxySet = true;
                                p.SystemProxyBackup = b;
                              });
                            })
                    .status);
  };
  auto ports = [&] { return options().ports; };
  EXPECT_FALSE(app::App::runSystemProxyRestoreOnly({"zr://x/y"}, ports())) << "a normal start";

  mark();
  auto running = ports();
  running.instanceRunning = [] { return true; };
  EXPECT_TRUE(app::App::runSystemProxyRestoreOnly({" --Restore-System-Proxy "}, running));
  EXPECT_TRUE(prefs().SystemProxySet) << "the running instance owns the settings";
  EXPECT_TRUE(logon().empty());

  fake_->faults().set = {"ProxyEnable"};
  EXPECT_TRUE(app::App::runSystemProxyRestoreOnly({"--restore-system-proxy"}, ports()));
  EXPECT_TRUE(prefs().SystemProxySet);
  EXPECT_EQ(logon(), (std::vector<std::string>{"disarm", "arm"})) << "re-armed for the next logon";

  fake_->faults().set.clear();
  EXPECT_TRUE(app::App::runSystemProxyRestoreOnly({"--restore-system-proxy"}, ports()));
  EXPECT_FALSE(prefs().SystemProxySet);
  EXPECT_EQ(fake_->values(), user_);
  EXPECT_TRUE(anyDiagnosticContains("system proxy restore (logon): restored=true"));
}

}  // namespace
