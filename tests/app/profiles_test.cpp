// The profile methods end to end: the page's calls through the dispatcher, a real control
// server from the simulator, a private configuration folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/diagnostics.h"
#include "app/links.h"
#include "common/json.h"
#include "profiledb/normalize.h"
#include "app_fixture.h"
#include "authority/settings.h"
#include "profiledb/records_json.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "zr/control_channel.h"
#include "zr/server_clock.h"

namespace {

namespace json = boost::json;
using apptest::AppHarness;
using apptest::CallResult;
using apptest::TempHome;

// Nodes for every selection rule: split-capable, plain, Wi-Fi-excluded, Wi-Fi-only.
constexpr const char* kProfile = R"({
  "username": "app-user", "service_name": "Тест", "server_caps": ["https_split_v1"],
  "nodes": [
    {"id": "split-1", "name": "Split", "host": "127.0.0.21", "control_port": 999, "online": true,
     "server_caps": ["https_split_v1"]},
    {"id": "plain-1", "name": "Plain", "host": "127.0.0.22", "control_port": 999, "online": true,
     "load_percent": 5},
    {"id": "home-1", "name": "Home", "host": "127.0.0.23", "control_port": 999, "online": true, "wifi": "off"},
    {"id": "wifi-1", "name": "WiFi", "host": "127.0.0.24", "control_port": 999, "online": true, "wifi": "wifi_only"}
  ]})";

// Returns the ids in list order, so comparing the result checks the order of the nodes as well as
// their presence. A null "nodes" value counts as an empty list, while a profile without the key
// makes at() throw and fails the test.
std::vector<std::string> nodeIDs(const json::value& profile) {
  std::vector<std::string> ids;
  const auto& nodes = profile.as_object().at("nodes");
  if (nodes.is_null()) return ids;
  for (const auto& n : nodes.as_array()) ids.emplace_back(n.as_object().at("id").as_string());
  return ids;
}

// Each test gets its own configuration folder and control server. A test builds an AppHarness from
// options(), and the harness, being a local of the test body, is gone before TearDown stops the
// server.
class ProfileMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before the control server starts, so that clock sources set elsewhere in the same
    // process do not reach this test.
    zr::setClockSources({});
    // kProfile is spliced in as the value of the first account's "profile" key, and the text after
    // it closes that account, adds a second one and closes the list. The second token has capitals
    // so that a test can tell accounts apart by exact spelling.
    auto accounts = testnode::Accounts::parse(std::string(R"({"accounts":[{"token":"app-token","profile":)") +
                                              kProfile + R"(},{"token":"Other-Token","profile":{"username":"o"}}]})");
    ASSERT_TRUE(accounts) << accounts.error().message();
    testnode::ControlServer::Options o;
    o.accounts = *accounts;
    control_ = testsupport::startLoopbackControl(o, false);
    ASSERT_TRUE(control_.server) << "no loopback address free for the control server: " << control_.error;
    // The test's address is one of the provider's own hosts for the trust check.
    auto s = authority::buildSettings();
    // The host is known only once the server has started, so it is added here and not earlier.
    // Starting from freshly built settings keeps the hosts of earlier tests from piling up.
    s.builtinHosts.push_back(control_.host);
    authority::setSettings(s);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so control_ may hold no
    // server at this point.
    testsupport::stopLoopbackControl(control_);
  }

  // The callback reads onWiFi_ at each call instead of copying it, so a test can change the
  // network under an app that is already running. It captures the fixture, which must therefore
  // outlive the app.
  app::App::Options options() {
    app::App::Options o;
    o.ports.onWiFi = [this] { return onWiFi_.load(); };
    return o;
  }

  // Both values go through jsonQuote, so a spelling with spaces or slashes reaches the app exactly
  // as the test wrote it. The default token belongs to the first account.
  std::string saveArgs(const std::string& server, const std::string& token = "app-token") {
    return R"({"server":)" + common::jsonQuote(server) + R"(,"secretKey":)" + common::jsonQuote(token) + "}";
  }

  // As the first member it is constructed before SetUp runs and destroyed after the other members,
  // so the folder is there for the whole test.
  TempHome home_;
  testsupport::LoopbackControl control_;
  std::atomic<bool> onWiFi_{false};
};

TEST_F(ProfileMethods, SaveThenDuplicateSaveUnderAnotherSpelling) {
  AppHarness h(options());
  // The address has a scheme, a trailing slash and no port. It is stored as host:999, and the id
  // is built from the token, the host and that port.
  auto first = h.call("SaveProfile", saveArgs("vpn://" + control_.host + "/"));
  ASSERT_TRUE(first.ok) << first.raw;
  ASSERT_EQ(first.eventNames(), std::vector<std::string>{"zr:profiles"});
  const auto& profile = first.value.at("profile");
  EXPECT_EQ(profile.at("id").as_string(), "app-token@" + control_.host + "_999");
  EXPECT_EQ(profile.at("server").as_string(), control_.host + ":999");
  EXPECT_EQ(profile.at("username").as_string(), "app-user");
  EXPECT_EQ(nodeIDs(profile), (std::vector<std::string>{"split-1", "plain-1", "home-1", "wifi-1"}));
  EXPECT_FALSE(first.value.at("was_duplicate").as_bool());
  // The event carries the whole profile list, not just the saved entry: one element here, two once
  // the other account is saved below.
  EXPECT_EQ(first.events[0].second.as_array().size(), 1u);
  // The searched text is 22 characters long and only the closing brace of the reply may follow it,
  // hence 23 from the end. A key written after was_duplicate, or a missing one, breaks the
  // equality.
  EXPECT_EQ(first.raw.find(R"("was_duplicate":false})"), first.raw.size() - 23) << "key order: profile, was_duplicate";

  // Spaces around the server and the token are dropped and the port is now explicit, yet the
  // result is the same id and still a single stored profile.
  auto second = h.call("SaveProfile", saveArgs(" " + control_.host + ":999 ", " app-token "));
  ASSERT_TRUE(second.ok) << second.raw;
  EXPECT_TRUE(second.value.at("was_duplicate").as_bool());
  EXPECT_EQ(second.value.at("profile").at("id"), profile.at("id"));
  EXPECT_EQ(h.app().db().Snapshot().size(), 1u);

  // The token is key material: another case is another account.
  auto other = h.call("SaveProfile", saveArgs(control_.host + ":999", "Other-Token"));
  ASSERT_TRUE(other.ok) << other.raw;
  EXPECT_EQ(other.events[0].second.as_array().size(), 2u);
}

TEST_F(ProfileMethods, SaveErrorsComeBackUnchanged) {
  AppHarness h(options());
  struct Case { std::string args, error; };
  // Three different stages fail: the host is not among the trusted ones, the port is out of range,
  // and the real server does not know the token, which the client sees only as EOF. The cases
  // share one app, so the check for an empty store after the loop covers them all.
  for (const auto& c : std::vector<Case>{
           {saveArgs("10.9.9.9:999"), "Неавторизованный сервис"},
           {saveArgs(control_.host + ":0"), "invalid control port"},
           {saveArgs(control_.host + ":999", "nobody"), "EOF"},
       }) {
    auto r = h.call("SaveProfile", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.error, c.error) << c.args;
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_TRUE(h.app().db().Snapshot().empty());
}

TEST_F(ProfileMethods, RefreshDeleteAndRefreshFailure) {
  AppHarness h(options());
  // A stored copy that predates the provider's current data.
  profiledb::ProfileInfo stale;
  // Only the username is set, so the four nodes seen after the refresh can have come only from the
  // control server.
  stale.Username = "old-name";
  // Written straight into the store, without the server being asked. That is how a profile with
  // outdated data, and further down one with an unknown token, can exist at all.
  auto saved = h.app().db().SaveProfileResult(control_.host + ":999", "app-token", stale);
  ASSERT_TRUE(saved.status);
  const std::string id = saved.profile.ID;

  auto r = h.call("RefreshProfile", common::jsonQuote(" " + id + " "));
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.value.at("username").as_string(), "app-user");
  EXPECT_EQ(nodeIDs(r.value).size(), 4u);
  // Checks the store as well as the reply: a refresh has to save what it fetched.
  EXPECT_EQ(h.app().db().ByID(id)->Username, "app-user");

  auto gone = h.app().db().SaveProfileResult(control_.host + ":999", "revoked-token", stale);
  ASSERT_TRUE(gone.status);
  auto failed = h.call("RefreshProfile", common::jsonQuote(gone.profile.ID));
  EXPECT_EQ(failed.error, "EOF");
  bool logged = false;
  for (const auto& l : app::localDiagnostics()) {
    // Compares only the end of the line, so whatever the diagnostics put before the message does
    // not matter.
    logged = logged || l.ends_with("profile refresh failed: server=" + control_.host + ":999 error=EOF");
  }
  EXPECT_TRUE(logged);

  // Two profiles are stored by now, so the event after the deletion lists one, the profile whose
  // refresh failed. That failure did not remove it.
  auto del = h.call("DeleteProfile", common::jsonQuote(id));
  ASSERT_TRUE(del.ok) << del.raw;
  EXPECT_TRUE(del.value.is_null());
  ASSERT_EQ(del.eventNames(), std::vector<std::string>{"zr:profiles"});
  EXPECT_EQ(del.events[0].second.as_array().size(), 1u);
  EXPECT_FALSE(h.app().db().ByID(id));
}

TEST_F(ProfileMethods, SelectNodeAndRoutingWithTheSplitRules) {
  AppHarness h(options());
  auto saved = h.call("SaveProfile", saveArgs(control_.host + ":999"));
  ASSERT_TRUE(saved.ok) << saved.raw;
  const std::string id(saved.value.at("profile").at("id").as_string());
  // Arguments are passed as JSON values separated by commas, and the quoted id is the first one in
  // the calls below.
  const std::string qid = common::jsonQuote(id);

  // The node id is trimmed before it is looked up and stored. One profile changes, but two events
  // follow: first the profile, then the list.
  auto sel = h.call("SelectNode", qid + R"(, " plain-1 ")");
  ASSERT_TRUE(sel.ok) << sel.raw;
  EXPECT_EQ(sel.value.at("selected_node_id").as_string(), "plain-1");
  EXPECT_EQ(sel.eventNames(), (std::vector<std::string>{"zr:profile", "zr:profiles"}));

  // https needs a Split-capable node; the explicit plain node is not.
  auto https = h.call("UpdateRouting", qid + R"(, {"transportPreference":"HTTPS"})");
  EXPECT_EQ(https.error, "split-unavailable: Split is unavailable for selected node \"plain-1\"");
  EXPECT_TRUE(https.events.empty());
  // The stored settings are normalized before the comparison, so the check is on the effective
  // preference, whatever form the store keeps it in.
  EXPECT_EQ(profiledb::NormalizeClientRoutingSettings(h.app().db().ByID(id)->ClientRouting).TransportPreference, "auto")
      << "nothing stored";

  // An empty node id clears the explicit choice. With plain-1 no longer pinned, https is accepted,
  // since split-1 in the list can serve it.
  ASSERT_TRUE(h.call("SelectNode", qid + R"(, "")").ok) << "automatic choice";
  auto ok = h.call("UpdateRouting", qid + R"(, {"transportPreference":"https","dnsServersText":"1.1.1.1"})");
  ASSERT_TRUE(ok.ok) << ok.raw;
  EXPECT_EQ(ok.value.at("clientRouting").at("transportPreference").as_string(), "https");
  EXPECT_EQ(ok.eventNames(), (std::vector<std::string>{"zr:profile", "zr:profiles"}));

  struct Case { std::string node, error; };
  // With https stored, the rule applies to node selection too, and the two errors differ: plain-1
  // exists but lacks the capability, while gone-9 is not in the list. The same missing id gives
  // the store's plain "node not found" once the preference is udp.
  for (const auto& c : std::vector<Case>{
           {"plain-1", "split-unavailable: Split is unavailable for selected node \"plain-1\""},
           {"gone-9", "node-unavailable: selected node \"gone-9\" is unavailable"},
       }) {
    auto r = h.call("SelectNode", qid + ", " + common::jsonQuote(c.node));
    EXPECT_EQ(r.error, c.error) << c.node;
  }
  auto split = h.call("SelectNode", qid + R"(, "split-1")");
  ASSERT_TRUE(split.ok) << split.raw;

  // Leaving https: a node that does not exist is the store's error.
  ASSERT_TRUE(h.call("UpdateRouting", qid + R"(, {"transportPreference":"udp"})").ok);
  EXPECT_EQ(h.call("SelectNode", qid + R"(, "gone-9")").error, "node not found");
}

TEST_F(ProfileMethods, WiFiViewOfTheNodeLists) {
  AppHarness h(options());
  ASSERT_TRUE(h.call("SaveProfile", saveArgs(control_.host + ":999")).ok);
  const std::string id = h.app().db().Snapshot().at(0).ID;

  // Away from Wi-Fi nothing is filtered: even wifi-1, marked wifi_only, is listed.
  auto offWiFi = h.call("InitialState");
  EXPECT_FALSE(offWiFi.value.at("on_wifi").as_bool());
  EXPECT_EQ(nodeIDs(offWiFi.value.at("profiles").as_array().at(0)),
            (std::vector<std::string>{"split-1", "plain-1", "home-1", "wifi-1"}));

  onWiFi_ = true;
  // Only home-1 drops out, because its "wifi" value is "off". Nodes without that key stay, and so
  // does the wifi_only one.
  const std::vector<std::string> wifiView{"split-1", "plain-1", "wifi-1"};
  const std::vector<std::string> all{"split-1", "plain-1", "home-1", "wifi-1"};
  auto state = h.call("InitialState");
  EXPECT_TRUE(state.value.at("on_wifi").as_bool());
  EXPECT_EQ(nodeIDs(state.value.at("profiles").as_array().at(0)), wifiView);
  EXPECT_TRUE(h.call("OnWiFi").value.as_bool());

  // Saving the same profile again shows that the filter applies both to the reply and to the list
  // in the event.
  auto saved = h.call("SaveProfile", saveArgs(control_.host + ":999"));
  EXPECT_EQ(nodeIDs(saved.value.at("profile")), wifiView);
  EXPECT_EQ(nodeIDs(saved.events.at(0).second.as_array().at(0)), wifiView);

  auto sel = h.call("SelectNode", common::jsonQuote(id) + R"(, "plain-1")");
  ASSERT_EQ(sel.eventNames(), (std::vector<std::string>{"zr:profile", "zr:profiles"}));
  EXPECT_EQ(nodeIDs(sel.events[0].second), all) << "zr:profile carries the stored node list";
  EXPECT_EQ(nodeIDs(sel.events[1].second.as_array().at(0)), wifiView);
  EXPECT_EQ(h.app().db().ByID(id)->Nodes.size(), 4u) << "the store is not filtered";
}

TEST_F(ProfileMethods, InitialStateAndProfileLookup) {
  app::App::Options o = options();
  // The link exercises the parser: %2B must become a plus sign, the query must be dropped and the
  // missing port filled in, which gives host:999 and app+token below.
  o.args = {"--startup", "zr://" + control_.host + "/app%2Btoken?ref=x"};
  AppHarness h(std::move(o));
  auto state = h.call("InitialState");
  ASSERT_TRUE(state.ok) << state.raw;
  const auto& v = state.value.as_object();
  // The version is written out here, in the full reply below and in the series tests, so a new
  // version number means changing all of them.
  EXPECT_EQ(v.at("version").as_string(), "0.9.19");
  EXPECT_EQ(v.at("platform").as_string(), "linux");
  EXPECT_EQ(v.at("external_ip").as_string(), "");
  EXPECT_TRUE(v.at("profiles").as_array().empty());
  // The hardware id in the reply must be exactly what the app keeps in device.id in its
  // configuration folder.
  EXPECT_EQ(v.at("hwid").as_string(), apptest::readAll(home_.dir() / "device.id"));
  EXPECT_EQ(json::serialize(v.at("launch_link")),
            R"({"server":")" + control_.host + R"(:999","secretKey":"app+token"})");
  EXPECT_EQ(h.hiddenCount(), 1);
  const std::string hwid(v.at("hwid").as_string());
  EXPECT_EQ(state.raw, R"({"t":"ret","id":7,"ok":true,"v":{"version":"0.9.19","platform":"linux","on_wifi":false,)"
                       R"("profiles":[],"external_ip":"","hwid":")" + hwid + R"(","launch_link":{"server":")" + control_.host +
                           R"(:999","secretKey":"app+token"}}})")
      << "keys in the record's order, empty profile id and node id left out";

  ASSERT_TRUE(h.call("SaveProfile", saveArgs(control_.host + ":999")).ok);
  const auto stored = h.app().db().Snapshot().at(0);
  app::ConnectRequest byID{stored.ID, "", "", ""};
  // The fields are profile id, server, token and node id. With no id given, the server and token
  // are normalized as in SaveProfile, so this spelling finds the stored profile.
  app::ConnectRequest bySpelling{"", "vpn://" + control_.host + "/", " app-token ", ""};
  app::ConnectRequest wrongToken{"", control_.host, "APP-TOKEN", ""};
  app::ConnectRequest unknownID{"nope", control_.host + ":999", "app-token", ""};
  EXPECT_EQ(h.app().profileForRequest(byID)->ID, stored.ID);
  EXPECT_EQ(h.app().profileForRequest(bySpelling)->ID, stored.ID);
  // APP-TOKEN differs from the stored token only in case, and that is enough to find no profile.
  EXPECT_FALSE(h.app().profileForRequest(wrongToken));
  EXPECT_EQ(h.app().profileForRequest(unknownID)->ID, stored.ID) << "an unknown id falls back to server and token";
}

}  // namespace
