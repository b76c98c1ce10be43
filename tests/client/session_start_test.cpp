// The start of a run against the simulator: profile from cache or provider, the block
// check, node choice with its log lines, the node's fallback entry points and the one
// refresh after a cached profile led nowhere.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "client/session_start.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "zr/server_clock.h"

namespace {

namespace asio = boost::asio;

// The blocked flag is set in each profile made here; whether it counts as a refusal depends on the
// reason and the code.
zr::Profile blocked(std::string reason, std::string code) {
  zr::Profile p;
  p.Username = "u";
  p.ConnectionBlocked = true;
  p.ConnectionBlockedReason = std::move(reason);
  p.ConnectionBlockedCode = std::move(code);
  return p;
}

TEST(ProfileChecks, UsableAndAllowed) {
  // One table feeds two separate checks: whether a cached profile may be used for startup, and
  // whether the account may connect at all. An empty profile fails the first and passes the
  // second.
  struct Case {
    const char* name;
    zr::Profile p;
    bool usable;
    const char* refusal;  // nullptr: allowed
  };
  zr::Profile onlyService;
  onlyService.ServiceName = " Демо ";
  zr::Profile blank;
  blank.Username = "  ";
  zr::Profile onlyNodes;
  onlyNodes.Nodes.push_back(zr::Node{});
  // An expired subscription carries the blocked flag yet is let through, recognised either by its
  // code or by its reason text. Other blocks are refused with the trimmed reason; when that is
  // blank, as in the last row, the text is chosen from the code.
  for (const auto& c : std::vector<Case>{
           {"service name only", onlyService, true, nullptr},
           {"nothing in it", blank, false, nullptr},
           {"nodes only", onlyNodes, true, nullptr},
           {"expired by code", blocked("", "access_expired"), true, nullptr},
           {"expired by reason", blocked("Подписка истекла", ""), true, nullptr},
           {"blocked with a reason", blocked("  Аккаунт заблокирован  ", "banned"), false, "Аккаунт заблокирован"},
           {"blocked without a reason",
            blocked(" ", "devices"), false, "Достигнут лимит устройств, обратитесь в тех. поддержку."},
       }) {
    EXPECT_EQ(client::cachedProfileUsable(c.p), c.usable) << c.name;
    auto st = client::ensureProfileAllowed(c.p);
    // Success is compared as an empty message, so one comparison covers both the allowed and the
    // refused rows.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.refusal ? c.refusal : "") << c.name;
  }
}

TEST(ProfileChecks, LogLine) {
  std::vector<std::string> lines;
  zr::Profile p;
  p.Username = "demo";
  p.RegisteredDevices = 2;
  p.MaxConnections = 3;
  p.ActiveSessions = 1;
  p.TrafficUsedBytes = 1536;
  // No traffic limit and no expiry are set yet, which the line shows as "unlimited" and "never".
  client::logProfile([&](std::string_view l) { lines.emplace_back(l); }, p);
  p.TrafficLimitBytes = 1048576;
  p.ExpiresAt = "2026-12-31T23:59:59Z";
  // Without a profile callback the log line must still be written.
  client::emitProfile(nullptr, [&](std::string_view l) { lines.emplace_back(l); }, p);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Profile: user=demo devices=2/3 sessions=1 traffic=1.5 KB/unlimited expires=never");
  EXPECT_EQ(lines[1], "Profile: user=demo devices=2/3 sessions=1 traffic=1.5 KB/1.0 MB expires=2026-12-31T23:59:59Z");
}

// The simulator with a UDP node; nodes of the profiles point at it or at a refused address.
class SessionStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    ASSERT_TRUE(refused_.ok());
    // The text goes through fmt, so literal braces are doubled and {0} becomes the refused host.
    // The MTU of 0 for tok-plain is deliberate input for the default MTU check.
    const std::string accounts = fmt::format(R"({{"accounts":[
      {{"token":"tok-plain","profile":{{"username":"plain","service_name":"S"}},
        "open":{{"tunnel_mtu":0}}}},
      {{"token":"tok-blocked","profile":{{"username":"b","connection_blocked":true,
        "connection_blocked_reason":" Аккаунт заблокирован ","connection_blocked_code":"banned"}}}},
      {{"token":"tok-dead-nodes","profile":{{"username":"d","nodes":[
        {{"id":"n1","name":"Dead","host":"{0}","control_port":999,"online":true}}]}}}}
    ]}})",
                                             refused_.host());
    auto parsed = testnode::Accounts::parse(accounts);
    ASSERT_TRUE(parsed) << parsed.error().message();
    testnode::ControlServer::Options o;
    o.accounts = *parsed;
    control_ = testsupport::startLoopbackControl(o, false, true);
    ASSERT_TRUE(control_.server) << control_.error;
    // Started last in SetUp; start() blocks on coroutines that need this thread to run.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Releasing the work guard lets run() return, and only after the join is the server stopped, so
  // no handler is still running on the loop by then.
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
    testsupport::stopLoopbackControl(control_);
  }

  client::Options options(const std::string& token) {
    client::Options o;
    o.ConnectionString = "vpn://" + control_.host + ":999/" + token;
    o.DeviceID = "linux-0042";
    o.ClientVersion = "0.9.19 (919)";
    o.TransportPreference = "udp";
    o.UseServerRouting = o.ClientDirectCoreEnabled = o.ClientDirectTCPEnabled = true;
    // The callbacks are called from the start's coroutine on the loop thread, so they store under
    // mu_. The line is copied because the view need not outlive the call.
    o.Event = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    o.Profile = [this](const zr::Profile& p) {
      std::lock_guard lock(mu_);
      emitted_.push_back(p);
    };
    return o;
  }

  // Waits for the whole start, and keeps o alive until it has ended. A session that opened is
  // closed right away; callers look only at the result's other fields, the log lines and the
  // emitted profiles.
  common::Result<client::RunSession> start(client::Options o) {
    std::stop_source never;
    auto r = asio::co_spawn(io_, client::openRunSession(never.get_token(), false, nullptr, o.Event, o),
                            asio::use_future)
                 .get();
    if (r) (void)r->session->Close();
    return r;
  }

  // A node at the refused address with the given fallbacks.
  zr::Node deadNode(std::vector<zr::NodeEndpoint> fallbacks) {
    // Marked online, so selection accepts the node and the failure comes only when connecting.
    // Whether a start succeeds then depends on the fallbacks given.
    zr::Node n;
    n.ID = "n1";
    n.Name = "Первый";
    n.Host = refused_.host();
    n.ControlPort = 999;
    n.Online = true;
    n.Fallbacks = std::move(fallbacks);
    return n;
  }

  // Returns a copy taken under the lock, so tests can walk through it without holding mu_.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(const std::string& prefix) {
    auto l = lines();
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }

  testsupport::ClosedPort refused_{"", 8603};
  testsupport::LoopbackControl control_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<zr::Profile> emitted_;
};

TEST_F(SessionStartTest, FreshProfileWithoutNodesOpensTheProfileEndpoint) {
  auto r = start(options("tok-plain"));
  ASSERT_TRUE(r) << r.error().message();
  // The account's open answer carries tunnel_mtu 0, and with UDP the default is not lowered any
  // further.
  EXPECT_EQ(r->mtu, 1360) << "MTU 0 from the node means the default";
  const std::vector<std::string> want{
      "Fetching ZR profile...",
      "Opening ZR control session...",
      "ZR profile did not include nodes; trying profile endpoint as a node",
      "Checking encrypted udp path...",
  };
  for (const auto& w : want) EXPECT_TRUE(logged(w)) << w;
  EXPECT_FALSE(logged("Using cached ZR profile")) << "nothing was cached";
  std::lock_guard lock(mu_);
  ASSERT_FALSE(emitted_.empty());
  EXPECT_EQ(emitted_.front().Username, "plain");
}

TEST_F(SessionStartTest, FallbackEntriesAreTriedInOrderSkippingBlankOnes) {
  auto o = options("tok-plain");
  zr::Profile cached;
  cached.Username = "cached";
  // The node's own host refuses, the first fallback has a blank host and the second has port 0.
  // Only the third can answer, and the spaces around its host have to be trimmed first.
  cached.Nodes = {deadNode({{"   ", 999, {}}, {"10.0.0.1", 0, {}}, {" " + control_.host + " ", 999, {}}})};
  // The second node shares the dead host and the fallbacks and differs in ID, name and network
  // policy, so the log line shows which of the two was chosen.
  cached.Nodes.push_back(cached.Nodes[0]);
  cached.Nodes[1].ID = "n2";
  cached.Nodes[1].Name = "Второй";
  cached.Nodes[1].WiFi = "wifi_only";
  o.CachedProfile = cached;
  // Matches n2 after trimming and ignoring case. The policy of that node then rules it out, and
  // the first node takes its place.
  o.PreferredNodeID = " N2 ";
  auto r = start(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(logged("Using cached ZR profile for startup"));
  EXPECT_FALSE(logged("Fetching ZR profile...")) << "a usable cache needs no fetch";
  EXPECT_TRUE(logged("Узел Второй (n2) недоступен в мобильной сети по политике узла — подключаемся к Первый"));
  EXPECT_TRUE(logged(fmt::format("Selected ZR node: Первый ({}:999)", refused_.host())));
  // Adds one for each line that starts with "Entry "; the comparison yields 0 or 1. The single
  // line expected is the node's own refused host.
  int entries = 0;
  for (const auto& l : lines()) entries += l.rfind("Entry ", 0) == 0;
  EXPECT_EQ(entries, 1) << "the blank host and the port 0 entry are skipped without a line";
  EXPECT_TRUE(logged(fmt::format("Entry {} did not answer (", refused_.host())));
  EXPECT_TRUE(logged(fmt::format("Connected through pool fallback {}:999", control_.host)));
  // The session's profile keeps the nodes of the cached one.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(emitted_.empty());
  // The account on the server has no nodes, so these two can only come from the cache.
  EXPECT_EQ(emitted_.back().Nodes.size(), 2u);
}

TEST_F(SessionStartTest, APreferredNodeNoOneHasIsNamedInEnglishAndAutoIsSilent) {
  for (const char* pref : {" missing ", " AUTO "}) {
    // Lines from the previous round would otherwise answer the checks of this one.
    lines_.clear();
    auto o = options("tok-plain");
    zr::Profile cached;
    cached.Username = "cached";
    // The fallback points at the running simulator, so the start succeeds for both preferences and
    // only the log differs.
    cached.Nodes = {deadNode({{control_.host, 999, {}}})};
    o.CachedProfile = cached;
    o.PreferredNodeID = pref;
    ASSERT_TRUE(start(o));
    // Checks both directions: the line must appear for the unknown node, with its name trimmed,
    // and must not appear for "auto" in any case or spacing.
    EXPECT_EQ(logged("Selected ZR node missing is unavailable; using n1 for udp"), std::string(pref) == " missing ")
        << pref;
    if (std::string(pref) == " AUTO ") {
      for (const auto& l : lines()) EXPECT_EQ(l.find("unavailable"), l.npos) << l;
    }
  }
}

TEST_F(SessionStartTest, ACachedPathThatFailsIsRefreshedOnceAndTheFreshFailureIsFinal) {
  auto o = options("tok-plain");
  zr::Profile cached;
  cached.Username = "cached";
  // With no fallback the cached node leads nowhere. The refreshed profile has no nodes, so the
  // start succeeds through the profile endpoint.
  cached.Nodes = {deadNode({})};
  o.CachedProfile = cached;
  auto r = start(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(logged("Cached profile path failed; refreshing ZR profile: "));
  EXPECT_TRUE(logged("Fetching ZR profile..."));

  // Fresh from the provider, whose only node is dead: no second chance.
  lines_.clear();
  // No cache is given here, so the first profile is already a fresh one and its failure is
  // returned with the prefix checked below.
  auto fresh = start(options("tok-dead-nodes"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message().rfind("open ZR control session: ", 0), 0u) << fresh.error().message();
  EXPECT_FALSE(logged("Cached profile path failed"));
}

TEST_F(SessionStartTest, ABlockedAccountFailsWithTheReasonEvenAfterAFreshFetch) {
  auto o = options("tok-blocked");
  // Cache and server give the same reason, so the error alone does not show which one was used;
  // the fetch line does.
  o.CachedProfile = blocked("Аккаунт заблокирован", "banned");
  auto r = start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Аккаунт заблокирован");
  EXPECT_TRUE(logged("Fetching ZR profile...")) << "a blocked cache is not usable";

  // An expired subscription in the cache is still used for startup.
  lines_.clear();
  auto o2 = options("tok-plain");
  zr::Profile expired = blocked("", "access_expired");
  // The fallback gives the expired profile a way to connect, so success here shows that expiry did
  // not stop the start.
  expired.Nodes = {deadNode({{control_.host, 999, {}}})};
  o2.CachedProfile = expired;
  ASSERT_TRUE(start(o2));
  EXPECT_TRUE(logged("Using cached ZR profile for startup"));
}

TEST_F(SessionStartTest, AStoppedContextEndsTheStartBeforeNodeSelection) {
  auto o = options("tok-plain");
  std::stop_source stop;
  // Stopped before the coroutine is launched. The helper start() is not used because its token is
  // never stopped.
  stop.request_stop();
  auto r = asio::co_spawn(io_, client::openRunSession(stop.get_token(), false, nullptr, o.Event, o), asio::use_future)
               .get();
  ASSERT_FALSE(r);
  // A stop has to be recognisable as a cancellation and not as a failed connection.
  EXPECT_TRUE(common::Is(r.error(), common::ErrCanceled));
  EXPECT_FALSE(logged("Opening ZR control session..."));
}

}  // namespace
