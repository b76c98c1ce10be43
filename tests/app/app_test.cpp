// The application object's hooks, events, connection mode and the call bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/prefs.h"
#include "app_fixture.h"
#include "platform/fake/fake_settings_store.h"

namespace {

namespace fs = std::filesystem;
using apptest::AppHarness;
using apptest::readAll;
using apptest::TempHome;
using apptest::writeAll;

// Checks the application object from the page's side and from the shell's: choosing and changing
// the connection mode, start-up and closing hooks, the JSON call bridge and the stored device id.
// Most tests replace the platform ports with lambdas or small fakes that record what they were
// asked, such as this one, which gives a fixed service presence and keeps the name. Tests that
// touch files create a TempHome first, so that preferences and ids land in a private folder. Calls
// go through AppHarness, or through a bare Dispatcher or App where the test needs control before
// start-up.
class FakeServices : public app::ServiceControl {
 public:
  explicit FakeServices(Presence p) : presence(p) {}
  Presence servicePresence(std::string_view name) override {
    asked = std::string(name);
    return presence;
  }
  Presence presence;
  std::string asked;
};

using apptest::anyDiagnosticContains;

// The rows spell out one rule. Without the system proxy flag the mode is "vpn" whatever is stored.
// With it, a stored "proxy" or "vpn" wins after trimming. Otherwise the mode is "proxy" only if
// the service is not installed and the user is no administrator.
TEST(ConnectionMode, Decision) {
  using P = app::ServiceControl::Presence;
  struct Case {
    bool flag;
    std::string stored;
    P service;
    bool admin;
    std::string want;
  };
  // The "Proxy" row sets admin to true on purpose: a fresh decision then gives "vpn", while
  // accepting the stored word regardless of case would give "proxy". Likewise the stored "vpn" row
  // uses the service and admin values that would otherwise decide for "proxy".
  for (const auto& c : std::vector<Case>{
           {true, "", P::NotInstalled, false, "proxy"},
           {true, "", P::NotInstalled, true, "vpn"},
           {true, "", P::Installed, false, "vpn"},
           {true, "", P::Unknown, false, "vpn"},  // a manager that cannot be asked counts as installed
           {true, " proxy ", P::Installed, true, "proxy"},
           {true, "vpn", P::NotInstalled, false, "vpn"},
           {true, "Proxy", P::NotInstalled, true, "vpn"},  // not a mode: decided again
           {false, "proxy", P::NotInstalled, false, "vpn"},  // no proxy mode on this build
       }) {
    TempHome home;
    // An empty stored value means no preferences file at all, not a file with an empty mode.
    if (!c.stored.empty()) writeAll(home.dir() / "prefs.json", "{\"connection_mode\": \"" + c.stored + "\"}");
    // Shared, so the test can still read the recorded name after the options have been moved into
    // the App.
    auto services = std::make_shared<FakeServices>(c.service);
    app::App::Options o;
    o.systemProxyMode = c.flag;
    o.ports.services = services;
    o.ports.isAdministrator = [admin = c.admin] { return admin; };
    AppHarness h(std::move(o));
    auto r = h.call("GetConnectionMode");
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value.as_string(), c.want) << "stored=" << c.stored << " admin=" << c.admin;
    // Checked only where nothing is stored and the flag is on, the rows whose result depends on
    // the service.
    if (c.flag && c.stored.empty()) {
      EXPECT_EQ(services->asked, "Ostrell");
    }
  }
}

TEST(ConnectionMode, SetValidatesStoresAndRefusesWhileASeriesRuns) {
  TempHome home;
  auto fake = std::make_shared<platform::fake::FakeSettings>();
  app::App::Options o;
  o.systemProxyMode = true;
  o.ports.systemProxy = sysproxy::SystemSettings(fake->opener());
  AppHarness h(std::move(o));

  auto bad = h.call("SetConnectionMode", R"("tunnel\n")");
  EXPECT_EQ(bad.error, "connection-mode-invalid: unknown connection mode \"tunnel\"");
  EXPECT_FALSE(fs::exists(home.dir() / "prefs.json"));

  ASSERT_TRUE(h.call("SetConnectionMode", R"("  proxy ")").ok);
  EXPECT_EQ(readAll(home.dir() / "prefs.json"), "{\n  \"close_behavior\": \"\",\n  \"connection_mode\": \"proxy\"\n}");
  EXPECT_FALSE(anyDiagnosticContains("system proxy state mode vpn")) << "only leaving proxy mode undoes a leftover proxy setting";
  EXPECT_TRUE(anyDiagnosticContains("connection mode proxy"));

  std::atomic<int> cancelled{0};
  auto series = h.app().beginSeries(h.app().stopGeneration(), [&] { ++cancelled; });
  ASSERT_TRUE(series);
  EXPECT_EQ(series->mode, "proxy");
  EXPECT_FALSE(h.app().beginSeries(h.app().stopGeneration(), [] {})) << "a second series does not start";

  auto busy = h.call("SetConnectionMode", R"("vpn")");
  EXPECT_EQ(busy.error, "connection-mode-busy: the connection mode can be changed only while disconnected");
  EXPECT_EQ(h.call("GetConnectionMode").value.as_string(), "proxy") << "nothing changed";

  auto d = h.call("Disconnect");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(cancelled, 1);
  ASSERT_EQ(d.eventNames(), std::vector<std::string>{"zr:status"});
  EXPECT_EQ(boost::json::serialize(d.events[0].second), R"({"state":"disconnected"})");
  EXPECT_TRUE(h.call("Disconnect").events.empty()) << "no series, no event";

  ASSERT_TRUE(h.call("SetConnectionMode", R"("vpn")").ok);
  EXPECT_TRUE(anyDiagnosticContains("system proxy state mode vpn: ProxyEnable=0 ProxyServer=none")) << "leftover recovery ran";
  const auto noted = h.app().stopGeneration();
  h.app().Disconnect();
  EXPECT_FALSE(h.app().beginSeries(noted, [] {})) << "a disconnect after the start was noted wins";
}

// Asking for proxy mode outright is an error on such a build, whereas a stored "proxy" is quietly
// read as "vpn", as the last row of the decision table shows.
TEST(ConnectionMode, ProxyRefusedWithoutSystemProxyMode) {
  TempHome home;
  app::App::Options o;
  o.systemProxyMode = false;
  AppHarness h(std::move(o));
  EXPECT_EQ(h.call("SetConnectionMode", R"("proxy")").error,
            "connection-mode-unsupported: system proxy mode is available on Windows only");
}

// The start-up steps run in order; events before start-up are dropped.
TEST(Hooks, StartupOrderEventsAndClose) {
  TempHome home;
  std::vector<std::string> steps;
  std::function<void()> sessionEnd;
  auto fake = std::make_shared<platform::fake::FakeSettings>();
  app::App::Options o;
  o.args = {"--startup"};
  // The recovery opens the settings store.
  o.ports.systemProxy = sysproxy::SystemSettings([&, inner = fake->opener()] {
    steps.push_back("recover");
    return inner();
  });
  o.ports.startSessionEndWatcher = [&](std::function<void()> cb) -> common::Status {
    steps.push_back("watcher");
    sessionEnd = std::move(cb);
    return common::Error("no session bus");
  };
  o.ports.startTray = [&] { steps.push_back("tray"); };
  o.ports.stopTray = [&] { steps.push_back("stop tray"); };
  o.ports.trayConnected = [&](bool c) { steps.push_back(c ? "tray connected" : "tray disconnected"); };
  o.ports.startSupportAutoReply = [&](app::ShellContext&) { steps.push_back("support"); };
  o.ports.migrateAutostart = [&] { steps.push_back("autostart"); };
  o.ports.registerURLScheme = [&]() -> common::Status {
    steps.push_back("scheme");
    return common::Error("access denied");
  };

  std::vector<std::string> delivered;
  app::Dispatcher d([&](const std::string& m) { delivered.push_back(m); });
  app::App a(std::make_unique<profiledb::DB>(), std::move(o));
  a.emit("zr:log", R"("too early")");
  EXPECT_TRUE(delivered.empty()) << "an event before start-up is dropped without failing";

  int hidden = 0;
  a.startup(d.shellContext([&] { ++hidden; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"recover", "watcher", "tray", "support", "autostart", "scheme"}));
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"t":"ev","n":"zr:log","p":"URL scheme registration failed: access denied"})"});
  EXPECT_EQ(hidden, 1) << "--startup hides the window";
#ifdef _WIN32
  EXPECT_TRUE(anyDiagnosticContains("app startup version=0.9.19 os=windows arch=amd64"));
#else
  EXPECT_TRUE(anyDiagnosticContains("app startup version=0.9.19 os=linux arch="));
#endif
  EXPECT_TRUE(anyDiagnosticContains("session end watcher not started: no session bus"));
  EXPECT_TRUE(anyDiagnosticContains("url scheme registration failed: access denied"));

  steps.clear();
  sessionEnd();
  a.emit("zr:status", R"({"state":"connected","transport":"udp"})");
  a.emit("zr:status", R"({"state":"connecting"})");
  a.emit("zr:status", R"("connected")");  // not a map: the tray is not told
  EXPECT_EQ(steps, (std::vector<std::string>{"recover", "tray connected", "tray disconnected"}))
      << "the session end recovers what is owed";

  // Close: "tray" hides and keeps running; "quit" disconnects, stops the tray, lets go.
  steps.clear();
  EXPECT_TRUE(a.beforeClose());
  EXPECT_EQ(hidden, 2);
  ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.CloseBehavior = "quit"; }));
  int cancelled = 0;
  ASSERT_TRUE(a.beginSeries(a.stopGeneration(), [&] { ++cancelled; }));
  EXPECT_FALSE(a.beforeClose());
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(app::quitting);
  EXPECT_EQ(steps, (std::vector<std::string>{"tray disconnected", "stop tray"}));
  EXPECT_FALSE(a.beforeClose()) << "once quitting, closing is always allowed";
}

TEST(Hooks, ShutdownStopsAProxySeries) {
  TempHome home;
  struct Proxy : app::LocalProxy {
    std::string Addr() const override { return "127.0.0.1:1081"; }
    int Port() const override { return 1081; }
    client::ProxyDetach Attach(userstack::Stack&, const client::ProxyRoutingLists&) override { return {}; }
    common::Status Close() override {
      ++closed;
      return {};
    }
    int closed = 0;
  };
  struct Hold : app::SeriesHold {
    void Release() override { ++released; }
    int released = 0;
  };
  ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ConnectionMode = "proxy"; }));
  app::App::Options o;
  o.systemProxyMode = true;
  app::App a(std::make_unique<profiledb::DB>(), std::move(o));
  auto proxy = std::make_shared<Proxy>();
  auto runtime = std::make_shared<app::ProxyRuntime>();
  runtime->server = proxy;
  runtime->addr = proxy->Addr();
  auto hold = std::make_shared<Hold>();
  ASSERT_TRUE(a.beginSeries(a.stopGeneration(), [] {}));
  a.setProxyRuntime(runtime);
  a.setSeriesHold(hold);
  a.shutdown();
  EXPECT_EQ(proxy->closed, 1);
  EXPECT_TRUE(anyDiagnosticContains("local proxy stopped (disconnect)"));
  EXPECT_EQ(hold->released, 1);
  EXPECT_FALSE(a.seriesRunning());
  EXPECT_TRUE(anyDiagnosticContains("shutdown: stopping proxy mode"));
}

TEST(Dispatcher, AnswersEveryCallEvenBadOnes) {
  std::vector<std::string> out;
  std::mutex mu;
  app::Dispatcher d([&](const std::string& m) {
    std::lock_guard lock(mu);
    out.push_back(m);
  });
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> offThread{false};
  d.add("Echo", [&](const boost::json::array& a) -> common::Result<std::string> {
    offThread = std::this_thread::get_id() != caller;
    return boost::json::serialize(a);
  });
  d.add("Throws", [](const boost::json::array&) -> common::Result<std::string> {
    throw std::runtime_error("boom");
  });
  d.add("Fails", [](const boost::json::array&) -> common::Result<std::string> {
    return common::Error("node-unavailable: selected node \"x\" is unavailable");
  });
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {R"({"t":"call","id":1,"m":"Echo","a":[1,"two",{"x":null}]})",
            R"({"t":"ret","id":1,"ok":true,"v":[1,"two",{"x":null}]})"},
           {R"({"t":"call","id":2,"m":"Echo"})", R"({"t":"ret","id":2,"ok":true,"v":[]})"},
           {R"({"t":"call","id":3,"m":"Throws","a":[]})", R"({"t":"ret","id":3,"ok":false,"e":"boom"})"},
           {R"({"t":"call","id":4,"m":"Fails","a":[]})",
            R"({"t":"ret","id":4,"ok":false,"e":"node-unavailable: selected node \"x\" is unavailable"})"},
           {R"({"t":"call","id":5,"m":"Nope","a":[]})", R"({"t":"ret","id":5,"ok":false,"e":"unknown method \"Nope\""})"},
           // A method of the page's API that this dispatcher does not bind.
           {R"({"t":"call","id":5,"m":"ShellQuit","a":[]})",
            R"({"t":"ret","id":5,"ok":false,"e":"ShellQuit is not available in this build"})"},
           {R"({"t":"call","id":6,"m":"Echo","a":{}})",
            R"({"t":"ret","id":6,"ok":false,"e":"malformed call: \"a\" must be an array"})"},
           {R"({"t":"cal","id":7,"m":"Echo"})", R"({"t":"ret","id":7,"ok":false,"e":"malformed call: \"t\" must be \"call\""})"},
           {R"({"t":"call","id":"8","m":"Echo"})",
            R"({"t":"ret","id":0,"ok":false,"e":"malformed call: \"id\" must be an integer"})"},
           {R"({"t":"call", "id" : 9,"m":"Ec)", "9"},  // cut, but the id is still readable
           {R"(not json at all)", "0"},
       }) {
    out.clear();
    d.handle(c.in);
    d.drain();
    ASSERT_EQ(out.size(), 1u) << c.in;
    if (c.want.size() == 1) {
      EXPECT_TRUE(out[0].starts_with(R"({"t":"ret","id":)" + c.want + R"(,"ok":false,"e":"malformed call: )")) << out[0];
    } else {
      EXPECT_EQ(out[0], c.want);
    }
  }
  EXPECT_TRUE(offThread) << "calls run off the caller's thread";

  // Many calls at once: each answered once, with its own id.
  out.clear();
  for (int i = 0; i < 200; ++i) d.handle(R"({"t":"call","id":)" + std::to_string(i) + R"(,"m":"Echo","a":[)" + std::to_string(i) + "]}");
  d.drain();
  ASSERT_EQ(out.size(), 200u);
  std::set<std::string> seen(out.begin(), out.end());
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(seen.count(R"({"t":"ret","id":)" + std::to_string(i) + R"(,"ok":true,"v":[)" + std::to_string(i) + "]}"));
  }
}

TEST(Dispatcher, BoundMethodArguments) {
  TempHome home;
  AppHarness h;
  struct Case { std::string method, args, error; };
  // The rows follow the order of the checks: argument count first, then the JSON type of each
  // argument, counted from 1, and last the method's own rules. The page receives these texts as
  // they are, so their wording is compared exactly.
  for (const auto& c : std::vector<Case>{
           {"SelectNode", R"("id")", "SelectNode: expected 2 arguments, got 1"},
           {"DeleteProfile", "42", "DeleteProfile: argument 1: json: cannot unmarshal number into value of type string"},
           {"SaveProfile", R"("vpn://x/y")",
            "SaveProfile: argument 1: json: cannot unmarshal string into value of type main.ConnectRequest"},
           {"SaveProfile", R"({"server":5})", "SaveProfile: argument 1: json: cannot unmarshal number into field server of type string"},
           {"SaveProfile", R"({"server":"  ","secretKey":"tok"})", "server and profile token are required"},
           {"SaveProfile", R"({"server":"host","secretKey":" \t "})", "server and profile token are required"},
           {"UpdateRouting", R"("id", [])",
            "UpdateRouting: argument 2: json: cannot unmarshal array into value of type profiledb.ClientRoutingSettings"},
           {"UpdateRouting", R"("missing", {"transportPreference":"udp"})", "profile not found"},
           {"RefreshProfile", R"("missing")", "profile not found"},
           {"SelectNode", R"(" missing ", "n")", "profile not found"},
           {"GetKillSwitch", "true", "GetKillSwitch: expected 0 arguments, got 1"},
       }) {
    auto r = h.call(c.method, c.args);
    EXPECT_FALSE(r.ok) << c.method << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.method << " " << c.args;
    // A refused call must not leave events behind that suggest something changed.
    EXPECT_TRUE(r.events.empty()) << c.method << " " << c.args;
  }
  auto del = h.call("DeleteProfile", R"("unknown")");
  EXPECT_TRUE(del.ok) << "deleting an unknown id is no error";
}

TEST(DeviceID, FileCases) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool keeps;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, false, "missing file: a new id is stored"},
           {"", false, "empty file is replaced"},
           {" \n\t ", false, "a file of blanks is replaced"},
           {"  windows-abc123\n", true, "trimmed content is the id"},
       }) {
    // A new home for each row, so an id stored by one row cannot satisfy the next.
    TempHome home;
    const auto file = home.dir() / "device.id";
    if (c.content) writeAll(file, *c.content);
    const std::string id = app::currentDeviceID();
    if (c.keeps) {
      EXPECT_EQ(id, "windows-abc123") << c.why;
      // An existing id is taken as it is, whatever its length; the checks below concern generated
      // ids only.
      continue;
    }
    // The 8 characters of "windows-" and 32 hexadecimal digits, 40 in all. The prefix is the same
    // on every platform.
    ASSERT_EQ(id.size(), 8u + 32u) << c.why << ": " << id;
    EXPECT_TRUE(id.starts_with("windows-")) << c.why;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
    // The file holds the id alone, without a line break.
    EXPECT_EQ(readAll(file), id) << c.why;
#ifdef _WIN32
    // Access is the folder's (below the user's profile); the file is a plain writable one.
    EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
#else
    // Exactly read and write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(app::currentDeviceID(), id) << "stable once stored";
  }
  // The folder cannot be made (its parent is a file): a fresh id every time, nothing stored.
  TempHome home;
  writeAll(home.root() / "config", "not a folder");
  // With nowhere to store an id the call still succeeds, but two calls give different ids, so a
  // caller cannot count on a stable one here.
  const std::string a = app::currentDeviceID(), b = app::currentDeviceID();
  EXPECT_TRUE(a.starts_with("windows-") && b.starts_with("windows-"));
  EXPECT_NE(a, b);
  EXPECT_NE(app::fallbackDeviceID(), app::fallbackDeviceID());
}

}  // namespace
