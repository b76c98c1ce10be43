// The per-app policy, the census line and the census task of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client/splittunnel.h"
#include "fake_flow_monitor.h"

namespace {

using client::NewSplitTunnelPolicy;
using client::splitCensusLine;
using testing_flow::MonitorState;
using namespace std::chrono_literals;

TEST(SplitTunnelPolicy, NormalisesModeAndApps) {
  const auto p = NewSplitTunnelPolicy(" Selected ", {"  C:\\Program Files\\Browser\\Browser.EXE ", "   ", ""});
  EXPECT_EQ(p.mode, "selected");
  EXPECT_EQ(p.full, (std::set<std::string>{"c:\\program files\\browser\\browser.exe"}));
  EXPECT_EQ(p.base, (std::set<std::string>{"browser.exe"}));
  struct Case {
    std::string mode;
    std::string exe;
    bool listed;
    bool tunnel;
    const char* why;
  };
  const std::vector<Case> cases{
      {"selected", "c:\\program files\\browser\\browser.exe", true, true, "the listed path"},
      {"selected", "D:\\Portable\\BROWSER.exe", true, true, "same file name in another folder"},
      {"selected", "/opt/browser/browser.exe", true, true, "a slash path"},
      {"selected", "c:\\apps\\game.exe", false, false, "not listed"},
      {"selected", "", false, true, "an unknown executable is tunnelled"},
      {"excluded", "c:\\apps\\game.exe", false, true, "excluded: others tunnel"},
      {"excluded", "c:\\x\\browser.exe", true, false, "excluded: listed bypasses"},
      {"ALL", "c:\\x\\browser.exe", true, true, "all"},
      {"split", "c:\\x\\browser.exe", true, true, "an unknown mode is all"},
  };
  for (const auto& c : cases) {
    const auto q = NewSplitTunnelPolicy(c.mode, {"C:\\Program Files\\Browser\\Browser.EXE"});
    EXPECT_EQ(q.listed(c.exe), c.listed) << c.why;
    EXPECT_EQ(q.ShouldTunnel(c.exe), c.tunnel) << c.why;
  }
  EXPECT_EQ(NewSplitTunnelPolicy("split", {}).mode, "all");
  EXPECT_EQ(client::winBase("C:\\A\\B/Tool.EXE "), "tool.exe");
}

TEST(SplitCensusLine, OrdersMarksAndCounts) {
  const auto selected = NewSplitTunnelPolicy("selected", {"c:\\apps\\b.exe", "", "c:\\apps\\d.exe"});
  const auto excluded = NewSplitTunnelPolicy("excluded", {"c:\\apps\\b.exe"});
  std::map<std::string, int> ten;
  for (int i = 0; i < 10; ++i) ten[fmt::format("c:\\apps\\app{}.exe", i)] = 10 + i;
  struct Case {
    std::map<std::string, int> census;
    const client::SplitTunnelPolicy* policy;
    std::string want;
    const char* why;
  };
  const std::vector<Case> cases{
      {{}, &selected,
       "no app owned any NEW connection yet (2 app(s) selected; already-running apps stay invisible until they "
       "open a new connection)",
       "empty census counts the listed paths"},
      {{{"c:\\apps\\a.exe", 1}, {"c:\\apps\\b.exe", 3}, {"c:\\other\\D.exe", 1}, {"c:\\apps\\c.exe", 3}}, &selected,
       "*b.exe=3 c.exe=3 a.exe=1 *d.exe=1 (* = through VPN; 2 of 4 apps matched)",
       "count first, then name in byte order; the file name matches in another folder"},
      {{{"c:\\apps\\a.exe", 2}, {"c:\\apps\\b.exe", 5}}, &excluded,
       "b.exe=5 *a.exe=2 (* = through VPN; 1 of 2 apps matched)", "excluded marks the others"},
      {ten, &excluded,
       "*app9.exe=19 *app8.exe=18 *app7.exe=17 *app6.exe=16 *app5.exe=15 *app4.exe=14 *app3.exe=13 "
       "*app2.exe=12 +2 more (* = through VPN; 10 of 10 apps matched)",
       "eight shown, the matched count covers all ten"},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCensusLine(c.census, *c.policy), c.want) << c.why;
}

// The census schedule under the test's control: each wait is recorded and returns when the
// test releases it (true) or the census is stopped (false).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::chrono::milliseconds> asked;
  std::size_t released = 0;

  bool wait(std::stop_token st, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    asked.push_back(d);
    const std::size_t mine = asked.size();
    cv.notify_all();
    return cv.wait(lock, st, [&] { return released >= mine; });
  }
  bool waitAsked(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return asked.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  client::EventFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

struct RunFixture {
  std::shared_ptr<MonitorState> state = std::make_shared<MonitorState>();
  std::atomic<int> opened{0};
  Gate gate;
  Lines lines;
  std::stop_source run;
  client::Options options;
  client::CensusSchedule schedule;

  RunFixture() {
    state->images = {{100, "c:\\apps\\browser.exe"}, {200, "c:\\apps\\game.exe"}};
    client::InstallFlowMonitorFactory([this]() -> common::Result<std::unique_ptr<client::FlowMonitor>> {
      ++opened;
      return std::unique_ptr<client::FlowMonitor>(std::make_unique<testing_flow::FakeFlowMonitor>(state));
    });
    options.SplitTunnelMode = " Selected ";
    options.SplitTunnelApps = {"C:\\Apps\\Browser.exe", ""};
    schedule.wait = [this](std::stop_token st, std::chrono::milliseconds d) { return gate.wait(st, d); };
  }
  ~RunFixture() { client::InstallFlowMonitorFactory(nullptr); }
  std::function<void()> start() {
    return client::startSplitTunnelTracker(run.get_token(), lines.func(), options, schedule);
  }
};

TEST(StartSplitTunnelTracker, WritesTheCensusUntilStopped) {
  RunFixture f;
  auto stop = f.start();
  ASSERT_TRUE(f.gate.waitAsked(1));
  f.state->push(testing_flow::flowRecord(client::kFlowEstablished, 100, 50000));
  f.state->push(testing_flow::flowRecord(client::kFlowEstablished, 200, 50001));
  ASSERT_TRUE(f.state->waitIdle());
  f.gate.release();
  ASSERT_TRUE(f.gate.waitAsked(2));
  f.gate.release();
  ASSERT_TRUE(f.gate.waitAsked(3));
  stop();
  const std::vector<std::string> want{
      "Per-app split active: mode= Selected  apps=2 (P3: mapping only, no diversion yet)",
      "Per-app split: *browser.exe=1 game.exe=1 (* = through VPN; 1 of 2 apps matched)",
      "Per-app split: *browser.exe=1 game.exe=1 (* = through VPN; 1 of 2 apps matched)",
  };
  EXPECT_EQ(f.lines.get(), want);
  EXPECT_EQ(f.gate.asked, (std::vector<std::chrono::milliseconds>{10s, 60s, 60s}));
  EXPECT_EQ(f.state->closes, 1) << "the stop function closes the tracker";
  stop();
  EXPECT_EQ(f.state->closes, 1);
}

TEST(StartSplitTunnelTracker, TheRunContextEndsTheCensus) {
  RunFixture f;
  auto stop = f.start();
  ASSERT_TRUE(f.gate.waitAsked(1));
  f.run.request_stop();
  EXPECT_EQ(f.state->closes, 1) << "the tracker closed with the context";
  stop();
  EXPECT_EQ(f.lines.get().size(), 1u) << "only the active line";
  EXPECT_EQ(f.gate.asked.size(), 1u);
}

TEST(StartSplitTunnelTracker, StartsNothingWithoutASelectiveModeAndApps) {
  struct Case {
    std::string mode;
    std::vector<std::string> apps;
    const char* why;
  };
  const std::vector<Case> cases{
      {"excluded", {}, "excluded without apps"},
      {"excluded", {" ", ""}, "excluded with blank entries only"},
      {"all", {"c:\\apps\\browser.exe"}, "all"},
      {"", {"c:\\apps\\browser.exe"}, "no mode"},
  };
  for (const auto& c : cases) {
    RunFixture f;
    f.options.SplitTunnelMode = c.mode;
    f.options.SplitTunnelApps = c.apps;
    auto stop = f.start();
    stop();
    EXPECT_EQ(f.opened.load(), 0) << c.why;
    EXPECT_TRUE(f.lines.get().empty()) << c.why;
  }
}

TEST(StartSplitTunnelTracker, AnUnavailableMonitorOnlyLogs) {
  struct Case {
    bool install;
    std::string want;
  };
  const std::vector<Case> cases{
      {true,
       "Per-app split unavailable (WinDivert): windivert: extract driver: disk full — all traffic uses the VPN"},
      {false,
       "Per-app split unavailable (WinDivert): no per-app flow monitor on this platform — all traffic uses the VPN"},
  };
  for (const auto& c : cases) {
    RunFixture f;
    client::InstallFlowMonitorFactory(nullptr);
    if (c.install) {
      client::InstallFlowMonitorFactory([]() -> common::Result<std::unique_ptr<client::FlowMonitor>> {
        return common::Error("windivert: extract driver: disk full");
      });
    }
    auto stop = f.start();
    stop();
    EXPECT_EQ(f.lines.get(), std::vector<std::string>{c.want});
    EXPECT_TRUE(f.gate.asked.empty()) << "no census";
  }
}

}  // namespace
