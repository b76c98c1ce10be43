// The connection series over a scripted engine and a clock the test moves: when it
// reconnects and after how long, when it gives up, and what the page hears.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "app_fixture.h"
#include "app/series.h"
#include "authority/settings.h"
#include "profiledb/normalize.h"
#include "zr/quic_carrier.h"
#include "zr/session_cipher.h"

namespace {

using namespace std::chrono_literals;
using apptest::AppHarness;
using Events = AppHarness::Events;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "series.example:999";
// The app takes the transport from this line: udp=443 makes it "udp". A test that checks this
// passes the same constant to connectedTransport.
constexpr const char* kConnected = "Connected: adapter=ZR ip=10.8.0.2 mtu=1400 udp=443 cipher=aes-128-gcm lanes=0";

// One attempt of the scripted engine: the lines it logs, how long it stays up, what it returns.
struct Attempt {
  bool connects = false;
  // Time on the test's clock, so 45s costs no real waiting.
  Clock::duration upFor{};
  // Ignored when untilStopped is set, as the run then ends with an empty status.
  common::Status result;
  bool untilStopped = false;  // runs until the series is stopped
  // Called before the connected line is sent and without mu_ held, so it may call into the app as
  // a user would in mid-session.
  std::function<void()> during;
};

// The app runs the series on its own thread and calls back into this fixture for the engine, the
// time and the waits. The test thread fills the script and reads the records, so mu_ guards
// everything the two share: script_, seen_, waits_, runs_ and now_.
class SeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = authority::buildSettings();
    s.builtinHosts.push_back("series.example");
    authority::setSettings(s);
  }
  // The settings are process-wide, so the added host is taken out again for the tests that follow.
  void TearDown() override { authority::setSettings(authority::buildSettings()); }

  app::App::Options options() {
    app::App::Options o;
    o.systemProxyMode = false;  // full tunnel, whatever the platform's default mode
    o.ports.runDesktopTunnel = [this](std::stop_token ctx, client::Options opts) -> common::Status {
      Attempt a;
      {
        // Held only while the attempt is picked. advance() below takes the same non-recursive
        // mutex, and during() may reach the clock callbacks, so keeping it longer would deadlock.
        std::lock_guard lock(mu_);
        ++runs_;
        ran_.notify_all();
        seen_.push_back(opts);
        // Once the script is used up, the engine stays up until stopped. Without this, the series
        // would go on reconnecting at once, as its waits take no real time.
        if (script_.empty()) {
          a.untilStopped = true;
        } else {
          a = script_.front();
          script_.pop_front();
        }
      }
      if (a.during) a.during();
      if (a.connects) opts.Event(kConnected);
      // The clock moves after the connected line and before the return, so the series measures
      // upFor as the length of the connection.
      advance(a.upFor);
      if (a.untilStopped) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so only a stop request ends the wait. One made before this
        // point ends it at once.
        cv.wait(lock, ctx, [] { return false; });
        return {};
      }
      return a.result;
    };
    o.seriesClock.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    // Does not block. It notes the wait in whole seconds and moves the clock by the full amount.
    // The result is false when a stop was requested, which is how the series learns that the wait
    // was cut short.
    o.seriesClock.sleep = [this](Clock::duration d, std::stop_token stop) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now_ += d;
      return !stop.stop_requested();
    };
    return o;
  }

  void advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Replaces whatever is left of an earlier script. Call it before Connect, or the first attempt
  // may find the script empty and run until stopped.
  void script(std::vector<Attempt> attempts) {
    std::lock_guard lock(mu_);
    script_.assign(attempts.begin(), attempts.end());
  }
  std::vector<long> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Until the engine has been started n times.
  bool waitRuns(int n) {
    // Counts starts, not finished attempts, and the count is never reset within a test. The 20
    // seconds are real time and only limit how long a broken series can hang the test.
    std::unique_lock lock(mu_);
    return ran_.wait_for(lock, 20s, [&] { return runs_ >= n; });
  }

  // The node id is inserted without escaping, so pass only text that needs none in JSON.
  static std::string connectArgs(const std::string& node = "") {
    return std::string(R"({"server":")") + kServer + R"(","secretKey":"series-token","nodeId":")" + node + "\"}";
  }
  // Puts status and error events into one list in order of arrival and skips the rest, so a test
  // can compare the sequence the page saw.
  static std::vector<std::string> states(const Events& ev) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : ev) {
      if (name == "zr:status") out.emplace_back(payload.at("state").as_string());
      if (name == "zr:error") out.emplace_back("error: " + std::string(payload.as_string()));
    }
    return out;
  }
  // Looks at the last status or error only, so log lines after "disconnected" do not matter. With
  // no such event yet, the series has not ended.
  static bool ended(const Events& ev) {
    auto s = states(ev);
    return !s.empty() && s.back() == "disconnected";
  }

  apptest::TempHome home_;
  std::mutex mu_;
  std::condition_variable ran_;
  std::deque<Attempt> script_;
  std::vector<client::Options> seen_;
  std::vector<long> waits_;
  int runs_ = 0;
  Clock::time_point now_{};
};

common::Status failure(const char* text) { return common::Error(text); }

TEST_F(SeriesTest, AFirstAttemptThatFailsEndsTheSeriesWithoutReconnecting) {
  AppHarness h(options());
  script({{false, 0s, failure("open ZR control session: EOF")}});
  // What an earlier connection learned about QUIC datagrams is forgotten by a new Connect.
  zr::markQUICDatagramUnfit("203.0.113.9:443", std::chrono::steady_clock::now());
  auto r = h.call("Connect", connectArgs());
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_FALSE(zr::quicDatagramUnfitFor("203.0.113.9:443", std::chrono::steady_clock::now()));
  auto ev = h.eventsUntil(ended);
  // The page gets a general message, while the engine's own error goes to the diagnostics, checked
  // below.
  EXPECT_EQ(states(ev), (std::vector<std::string>{"connecting", "error: Connection error.", "disconnected"}));
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(waits().empty());
  EXPECT_TRUE(apptest::anyDiagnosticContains("tunnel error: open ZR control session: EOF"));
  // The engine's thread writes seen_, hence the lock. It comes after runs() and waits() because
  // they take the same mutex.
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].ConnectionString, "vpn://series.example:999/series-token");
  EXPECT_EQ(seen_[0].AdapterName, "ZR");
  EXPECT_EQ(seen_[0].ClientVersion, "0.9.19 (919)");
  EXPECT_TRUE(seen_[0].UseServerRouting) << "no stored profile: the default settings";
  EXPECT_FALSE(seen_[0].CachedProfile);
}

TEST_F(SeriesTest, BackOffDoublesToEightAndStartsAgainAfterAStableConnectionOrAKeyChange) {
  AppHarness h(options());
  const common::Error lost("data path silent for 30s");
  // Each wait belongs to the attempt before it. The first loss waits 1, four failures give 2, 4, 8
  // and 8, and 45 seconds of connection bring it back to 1. The key change waits 1 where another
  // loss would have waited 2. The last attempt was up for only 2 seconds, too short to count as
  // stable, so the wait doubles to 2.
  script({
      {true, 5s, lost},                                     // connected briefly
      {false, 0s, lost},                                    // then failures: 2, 4, 8, 8
      {false, 0s, lost},
      {false, 0s, lost},
      {false, 0s, lost},
      {true, 45s, lost},                                    // a stable connection: back to 1
      {true, 1s, common::Error(zr::ErrKeySessionExhausted)},  // planned key change: 1
      {true, 2s, lost},                                     // 2
  });
  ASSERT_TRUE(h.call("Connect", connectArgs()).ok);
  // The ninth attempt runs until stopped: everything before it has been said.
  ASSERT_TRUE(waitRuns(9));
  // The predicate accepts at once, so this takes the events that have arrived so far.
  auto ev = h.eventsUntil([](const Events&) { return true; });
  EXPECT_EQ(waits(), (std::vector<long>{1, 2, 4, 8, 8, 1, 1, 2}));
  bool keyNotice = false;
  for (const auto& [name, p] : ev) {
    if (name == "zr:log" && p.as_string() == "Плановая смена ключа сессии — переподключаемся") keyNotice = true;
  }
  EXPECT_TRUE(keyNotice);
  const auto s = states(ev);
  EXPECT_EQ(s.front(), "connecting");
  // Attempts one, six, seven and eight connect. The ninth comes from the empty script and never
  // reports a connection.
  EXPECT_EQ(std::count(s.begin(), s.end(), "connected"), 4);
  EXPECT_EQ(std::count(s.begin(), s.end(), "error: Connection error."), 0) << "after a connect the series keeps trying";
  // Disconnect says so at once; the ending task may say it again.
  EXPECT_EQ(states(h.call("Disconnect").events).front(), "disconnected");
}

TEST_F(SeriesTest, ConnectedStatusNamesTheTransportAndStatsCarryTheAttemptsDuration) {
  // A transport named in the line wins over the preference, as QUIC does over "tcp" below. Without
  // one, the preference is used, trimmed and in lower case, and an unknown preference becomes
  // "auto".
  EXPECT_EQ(app::connectedTransport(kConnected, "auto"), "udp");
  EXPECT_EQ(app::connectedTransport("Connected: adapter=ZR ip=10.0.0.2 QUIC=443", "tcp"), "quic");
  EXPECT_EQ(app::connectedTransport("Connected: proxy up", " TCP "), "tcp");
  EXPECT_EQ(app::connectedTransport("Connected: proxy up", "auto"), "auto");
  EXPECT_EQ(app::connectedTransport("Connected: x=1", "pigeon"), "auto");

  client::Stats st;
  st.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)) + 250ms;
  st.UploadedBytes = 10;
  st.DownloadedBytes = 20;
  st.UploadBps = 1.5;
  st.DownloadBps = 3;
  st.TunnelIPv4 = "10.8.0.2";
  st.ServerIPv4 = "203.0.113.1";
  // The duration comes from the second argument, not from StartedAt: 123500 ms is 2 minutes and
  // 3.5 seconds. The start time keeps its fraction without trailing zeros, so 250 ms is written as
  // .25.
  EXPECT_EQ(app::statsPayload(st, 123500ms),
            R"({"duration":"2m3.5s","download":20,"upload":10,"downBps":3,"upBps":1.5,)"
            R"("startedAt":"2025-12-15T12:00:00.25Z","ipv6":"","serverIp":"203.0.113.1","localIp":"10.8.0.2"})");
}

TEST_F(SeriesTest, ConnectTwiceStartsOneSeriesAndDisconnectStopsIt) {
  AppHarness h(options());
  script({{true, 1s, {}, true}});
  auto first = h.call("Connect", connectArgs());
  ASSERT_TRUE(first.ok);
  // Waits for both statuses before the second Connect, since a late one could otherwise turn up
  // among that call's events, which must be empty.
  h.eventsUntil([&](const Events& ev) { return states(ev).size() >= 2; });  // connecting, connected
  auto second = h.call("Connect", connectArgs());
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.events.empty()) << "a running series makes Connect a no-op";
  EXPECT_EQ(h.app().seriesState(), "vpn");
  auto d = h.call("Disconnect");
  EXPECT_EQ(states(d.events).front(), "disconnected");
  // Waits for the app's own state, because "disconnected" is announced before the series has wound
  // down.
  h.eventsUntil([&](const Events&) { return h.app().seriesState() == "disconnected"; });
  EXPECT_EQ(runs(), 1);
}

TEST_F(SeriesTest, ChangesToTheStoredProfileBetweenAttempts) {
  profiledb::ProfileInfo info;
  info.Username = "u";
  profiledb::Node n1, n2;
  n1.ID = "n1";
  n1.Host = "203.0.113.1";
  n1.ControlPort = 999;
  n1.Online = true;
  // n2 differs from n1 in nothing but its id, so it is the choice itself that ends the series, not
  // another address.
  n2 = n1;
  n2.ID = "n2";
  info.Nodes = {n1, n2};
  AppHarness h(options());
  // Stored under the same server and token that connectArgs() sends, which is what ties the
  // connection to this profile.
  auto saved = h.app().db().SaveProfileResult(kServer, "series-token", info);
  ASSERT_TRUE(saved.status);
  const std::string id = saved.profile.ID;

  // An explicit node choice made while connected ends the series at the next reconnect.
  script({{true, 5s, failure("network path changed"),
           false, [&] { ASSERT_TRUE(h.app().SelectNode(id, "n2")); }}});
  ASSERT_TRUE(h.call("Connect", connectArgs()).ok);
  auto ev = h.eventsUntil(ended);
  auto s = states(ev);
  // ended() guarantees that "disconnected" comes last, so the reason is the entry before it.
  EXPECT_EQ(s[s.size() - 2], "error: selection-changed: profile selection changed; reconnect from current settings");
  EXPECT_EQ(runs(), 1);

  // Auto-reconnect switched off during the session: the next failure ends the series.
  auto routing = saved.profile.ClientRouting;
  // The switch is turned off while the attempt runs, so the series must read the stored settings
  // again after the failure and not rely on those it started with. A failed ASSERT in the lambda
  // leaves only the lambda, not the test.
  script({{true, 5s, failure("network path changed"), false, [&] {
             auto r = profiledb::NormalizeClientRoutingSettings(routing);
             r.AutoReconnectEnabled = false;
             ASSERT_TRUE(h.app().UpdateRouting(id, r));
           }}});
  // n2 has to be named now, because the first half of the test made it the stored choice.
  ASSERT_TRUE(h.call("Connect", connectArgs("n2")).ok);
  ev = h.eventsUntil(ended);
  s = states(ev);
  EXPECT_EQ(s[s.size() - 2], "error: Connection error.");
  // One run from each of the two connections: neither series made a second attempt.
  EXPECT_EQ(runs(), 2);

  // The request must name the stored choice.
  auto r = h.call("Connect", connectArgs("n1"));
  // The stored choice is n2, so the call itself is refused and no series starts.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "selection-changed: selected node changed; retry connection");
}

}  // namespace
