// FetchProfile end to end against the simulator's control server, over plain TCP and
// over WebSocket/TLS, with the server's scripted faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/crypto.h"
#include "common/json.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "zr/control_channel.h"
#include "zr/records.h"
#include "zr/server_clock.h"
#include "zr/ws_client.h"

namespace {

// A profile that uses every field the client keeps, plus session fields it must ignore.
constexpr const char* kFullProfile = R"({
  "protocol_version":2,"username":"user-42","promo_code":"PROMO-1","expires_at":"2026-05-01T00:00:00Z",
  "max_connections":3,"active_sessions":1,"registered_devices":2,
  "traffic_limit_bytes":107374182400,"traffic_used_bytes":1073741824,
  "traffic_remaining_bytes":106300440576,"session_uploaded_bytes":1000,
  "session_downloaded_bytes":18446744073709551615,
  "transport":" TCP ","cipher":"ChaCha20Poly1305","support_port":8443,
  "support_url":"https://support.node.test/","subscription_url":"https://node.test/sub/42",
  "current_tariff_name":"Премиум — 12 месяцев","current_tariff_days":365,
  "personal_promo_code":"FRIEND-42","referral_link":"https://node.test/r/42","referral_balance":12.75,
  "service_name":"Тест VPN","connection_blocked":true,"connection_blocked_reason":"Лимит устройств",
  "connection_blocked_code":"devices_limit","server_caps":["https_split_v1"],
  "nodes":[
    {"id":"nl-1","name":"Нидерланды","country":"NL","host":"nl-1.node.test","control_port":999,
     "max_clients":100,"active_sessions":5,"load_percent":12,"online":true,
     "server_caps":["https_split_v1"],"local_routing_enabled":true,
     "fallbacks":[{"host":"10.0.0.1","control_port":443,"server_caps":["https_split_v1"]},
                  {"host":"nl-1b.node.test","control_port":999}],
     "wifi":"any"},
    {"id":"pool:eu","name":"Европа","host":"eu.node.test","control_port":999,"auto_fallback_only":true}],
  "session_id":"0000abcd","data_port":5555,"tunnel_ip":"10.8.0.2"})";

// The expected value is written out field by field instead of being decoded from kFullProfile, so
// a decoding mistake cannot sit on both sides of the comparison. A change to that JSON needs the
// matching change here. Its session_id, data_port and tunnel_ip have no counterpart below, because
// the client is to drop them.
zr::Profile fullProfile() {
  zr::Profile p;
  p.Username = "user-42";
  p.PromoCode = "PROMO-1";
  p.ExpiresAt = "2026-05-01T00:00:00Z";
  p.MaxConnections = 3;
  p.ActiveSessions = 1;
  p.RegisteredDevices = 2;
  p.TrafficLimitBytes = 107374182400ULL;
  p.TrafficUsedBytes = 1073741824ULL;
  // Agrees with the two figures above: 107374182400 - 1073741824 = 106300440576.
  p.TrafficRemainingBytes = 106300440576ULL;
  p.SessionUploadedBytes = 1000;
  // This is 2^64 - 1, the largest unsigned 64-bit value. A decoder that went through a double or a
  // signed integer on the way would not give it back exactly.
  p.SessionDownloadedBytes = 18446744073709551615ULL;
  // The JSON says " TCP ", so equality needs both the trimming and the lower-casing of the
  // transport word.
  p.Transport = "tcp";
  // The JSON spells it ChaCha20Poly1305. The client turns that into the hyphenated lower-case
  // name, which is what the comparison sees.
  p.Cipher = "chacha20-poly1305";
  p.SupportPort = 8443;
  p.SupportURL = "https://support.node.test/";
  p.SubscriptionURL = "https://node.test/sub/42";
  p.CurrentTariffName = "Премиум — 12 месяцев";
  p.CurrentTariffDays = 365;
  p.PersonalPromoCode = "FRIEND-42";
  p.ReferralLink = "https://node.test/r/42";
  // 12.75 has an exact binary form, so comparing it with == brings no rounding trouble. Keep that
  // in mind when choosing another amount.
  p.ReferralBalance = 12.75;
  p.ServiceName = "Тест VPN";
  p.ConnectionBlocked = true;
  p.ConnectionBlockedReason = "Лимит устройств";
  p.ConnectionBlockedCode = "devices_limit";
  p.ServerCaps = {"https_split_v1"};
  zr::Node nl;
  nl.ID = "nl-1";
  nl.Name = "Нидерланды";
  nl.Country = "NL";
  nl.Host = "nl-1.node.test";
  nl.ControlPort = 999;
  nl.MaxClients = 100;
  nl.ActiveSessions = 5;
  nl.LoadPercent = 12;
  nl.Online = true;
  nl.ServerCaps = {"https_split_v1"};
  nl.LocalRoutingEnabled = true;
  // The second fallback carries no server_caps in the JSON and so must come out with an empty
  // list; it does not inherit the caps of its node or of the first fallback.
  nl.Fallbacks = {{"10.0.0.1", 443, {"https_split_v1"}}, {"nl-1b.node.test", 999, {}}};
  nl.WiFi = "any";
  // Only what the JSON gives for this node is set. Country, load, online and the rest stay at the
  // defaults of zr::Node, which shows that nothing leaks over from the node decoded before it.
  zr::Node pool;
  pool.ID = "pool:eu";
  pool.Name = "Европа";
  pool.Host = "eu.node.test";
  pool.ControlPort = 999;
  pool.AutoFallbackOnly = true;
  // Same order as the nodes array of the JSON, since the profiles are compared as wholes.
  p.Nodes = {nl, pool};
  return p;
}

// The closing brace is left off on purpose: the text breaks off inside the object, which the fault
// test expects to be reported as incomplete JSON.
constexpr const char* kBadJsonText = R"({"status":"ok","username":"u")";

// The token alone picks what the server does, so a test chooses a fault by putting the token's
// name into its config. Accounts may have a profile, a fault or both; with both, the fault changes
// how the profile is answered, as for tok-trailing, which sends the full profile followed by 255
// extra bytes.
std::string accountsJson() {
  // The first piece must be a std::string: the pieces after it are joined with +, which does not
  // work between two plain C strings.
  return std::string(R"({"accounts":[)") +
         R"({"token":"tok-ok","profile":)" + kFullProfile + "}," +
         R"({"token":"tok-trailing","profile":)" + kFullProfile +
         R"(,"fault":{"kind":"trailing_bytes","count":255}},)" +
         R"({"token":"tok-close","fault":{"kind":"close"}},)" +
         R"({"token":"tok-wrong-key","profile":{"username":"u"},"fault":{"kind":"wrong_key"}},)" +
         R"({"token":"tok-len16","fault":{"kind":"bad_length","length":16}},)" +
         R"({"token":"tok-len0","fault":{"kind":"bad_length","length":0}},)" +
         R"({"token":"tok-short","fault":{"kind":"short_plaintext"}},)" +
         R"({"token":"tok-truncated","profile":{"username":"u"},"fault":{"kind":"truncated_json","extra":1}},)" +
         R"({"token":"tok-bad-json","fault":{"kind":"bad_json","text":)" +
         common::jsonQuote(kBadJsonText) + "}}," +
         R"({"token":"tok-bad-type","profile":{"username":"u","max_connections":"x"}},)" +
         R"({"token":"tok-reject-msg","fault":{"kind":"reject","message":"Подписка приостановлена"}},)" +
         R"({"token":"tok-reject","fault":{"kind":"reject"}},)" +
         R"({"token":"tok-reject-OK","profile":{"username":"u"},"fault":{"kind":"reject","status":"OK"}},)" +
         R"({"token":"tok-slow","profile":{"username":"u"},"fault":{"kind":"slow","delay_ms":11000}},)" +
         R"({"token":"tok-t1","profile":{"transport":"websocket"}},)" +
         R"({"token":"tok-t2","profile":{"transport":"WS","cipher":" chacha "}},)" +
         R"({"token":"tok-t3","profile":{"transport":"https","cipher":"aes-256-gcm"}},)" +
         R"({"token":"tok-t4","profile":{"transport":"quic","cipher":"AES-128-GCM"}})" +
         "]}";
}

// One in-process control server per test. As root it takes the real ports 8603 and 443 on
// the first free reserved loopback address (the test certificate names each; parallel test processes
// take different ones); otherwise it takes free ports and points the client at them.
class FetchProfileTest : public ::testing::Test {
 protected:
  // Prepares the process-wide client state first and then starts the server. GoogleTest skips the
  // test body when an ASSERT fails here but still runs TearDown, so stopLoopbackControl can also
  // be handed a control_ whose server was not started.
  void SetUp() override {
    // With an empty source list the client's time stamps come from the local clock. The request
    // test depends on this when it compares a stamp with std::time.
    zr::setClockSources({});
    // Needed for the WebSocket cases: their TLS handshake has to accept the test certificate that
    // the server is given below.
    testsupport::trustTestCA();
    // Parsed before the server starts, so a slip in accountsJson stops the test here with the
    // parser's message and not later as a puzzling fetch error.
    auto accounts = testnode::Accounts::parse(accountsJson());
    ASSERT_TRUE(accounts) << accounts.error().message();

    testnode::ControlServer::Options o;
    o.accounts = *accounts;
    o.certFile = testsupport::certsDir() / "server.pem";
    o.keyFile = testsupport::certsDir() / "server.key";
    control_ = testsupport::startLoopbackControl(o, true);
    ASSERT_TRUE(control_.server) << "no loopback address free for the control server: " << control_.error;
  }

  void TearDown() override {
    testsupport::stopLoopbackControl(control_);
  }

  // Builds the config the way a user's key would and then adds what a key does not hold. The 999
  // in the key is not a port the server listens on, so a client that dialled the key's port would
  // not reach it.
  zr::Config config(const std::string& token, const std::string& preference = "") const {
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/" + token);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and therefore cannot be
    // used in a function that returns one.
    EXPECT_TRUE(cfg);
    cfg->DeviceID = "windows-0011";
    cfg->ClientVersion = "0.9.19 (919)";
    cfg->TransportPreference = preference;
    return *cfg;
  }

  // Blocks the calling thread until the fetch has a result. The closure holds its own copy of the
  // config, so the task does not depend on the caller's temporary.
  static common::Result<zr::Profile> fetch(const zr::Config& cfg) {
    return testsupport::run<common::Result<zr::Profile>>([cfg] { return zr::FetchProfile(cfg); });
  }

  testsupport::LoopbackControl control_;
};

// Of the words tried, only "ws", trimmed and in any case, moves the request to WebSocket; the
// empty word, https, quic, auto and udp all go over plain TCP. The tok-trailing rows show on both
// carriers that bytes after the JSON do not disturb the result.
TEST_F(FetchProfileTest, FetchesTheAccountOnTheCarrierThePreferenceSelects) {
  struct Case {
    const char* token;
    const char* preference;
    const char* carrier;
  };
  for (const auto& c : std::vector<Case>{
           {"tok-ok", "", "tcp"},
           {"tok-ok", "ws", "ws"},
           {"tok-ok", " WS ", "ws"},
           {"tok-ok", "https", "tcp"},
           {"tok-ok", "quic", "tcp"},
           {"tok-ok", "auto", "tcp"},
           {"tok-ok", "udp", "tcp"},
           {"tok-trailing", "tcp", "tcp"},
           {"tok-trailing", "ws", "ws"},
       }) {
    SCOPED_TRACE(std::string(c.token) + " preference \"" + c.preference + "\"");
    // The server's request log grows over the whole loop, so the check below works on the
    // difference and not on a fixed count.
    const std::size_t before = control_.server->requests().size();
    auto p = fetch(config(c.token, c.preference));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, fullProfile()) << zr::encodeProfile(*p);
    const auto seen = control_.server->requests();
    // Exactly one new request also proves that the client did not try a second carrier or repeat
    // itself on the way to success.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().carrier, c.carrier);
  }
}

TEST_F(FetchProfileTest, NormalisesTransportAndCipherOfTheProfile) {
  struct Case {
    const char* token;
    const char* transport;
    const char* cipher;
  };
  // The table pins the fallbacks: "websocket" is not taken as a spelling of "ws" and ends up as
  // "udp", while "WS" becomes "ws" and " chacha " becomes the full cipher name. A missing cipher
  // and the unsupported aes-256-gcm both give aes-128-gcm.
  for (const auto& c : std::vector<Case>{
           {"tok-t1", "udp", "aes-128-gcm"},  // unknown word; no cipher
           {"tok-t2", "ws", "chacha20-poly1305"},
           {"tok-t3", "https", "aes-128-gcm"},  // unknown cipher falls back
           {"tok-t4", "quic", "aes-128-gcm"},
       }) {
    // The same profile goes over both carriers, so normalising has to happen after the carrier has
    // delivered the answer and not in one of the two paths.
    for (const char* pref : {"tcp", "ws"}) {
      auto p = fetch(config(c.token, pref));
      ASSERT_TRUE(p) << c.token << " over " << pref << ": " << p.error().message();
      EXPECT_EQ(p->Transport, c.transport) << c.token << " over " << pref;
      EXPECT_EQ(p->Cipher, c.cipher) << c.token << " over " << pref;
    }
  }
}

// The request is compared as text, so the order of keys and the absence of spaces count as much as
// the values. Empty node_id, device_id and client_version are left out, whereas username is sent
// even though it is empty.
TEST_F(FetchProfileTest, SendsTheProfileRequestWithKeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* preference;
    const char* nodeID;
    const char* deviceID;
    const char* clientVersion;
    const char* json;
  };
  // Rows with a client version use the raw-string delimiter x, because the text (919)" contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  for (const auto& c : std::vector<Case>{
           {"ws", "", "windows-0011", "0.9.19 (919)",
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"tok-ok",)"
            R"x("device_id":"windows-0011","client_version":"0.9.19 (919)",)x"
            R"("client_caps":["node_endpoints_v1"]})"},
           {"https", "nl-1", "windows-0011", "0.9.19 (919)",
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"tok-ok",)"
            R"x("node_id":"nl-1","device_id":"windows-0011","client_version":"0.9.19 (919)",)x"
            R"("client_caps":["node_endpoints_v1"]})"},
           {"", "", "", "",
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"tok-ok",)"
            R"("client_caps":["node_endpoints_v1"]})"},
       }) {
    SCOPED_TRACE(std::string("preference \"") + c.preference + "\" node \"" + c.nodeID + "\"");
    auto cfg = config("tok-ok", c.preference);
    // These three replace what config() filled in, so that the last row can send them empty.
    cfg.NodeID = c.nodeID;
    cfg.DeviceID = c.deviceID;
    cfg.ClientVersion = c.clientVersion;
    auto p = fetch(cfg);
    ASSERT_TRUE(p) << p.error().message();
    const auto seen = control_.server->requests();
    ASSERT_FALSE(seen.empty());
    const auto& r = seen.back();
    EXPECT_EQ(r.json, c.json);
    EXPECT_EQ(r.token, "tok-ok");
    EXPECT_EQ(r.action, "profile");
    // The clock has no sources here, so the stamp is the local Unix time.
    EXPECT_LE(std::llabs(r.timestamp - static_cast<std::int64_t>(std::time(nullptr))), 60);
    // The test does not fix the amount of padding, only its upper bound.
    EXPECT_LE(r.paddingLength, 255u);
  }
}

TEST_F(FetchProfileTest, ReportsEachServerFaultAsTheClientsOwnError) {
  struct Case {
    const char* token;
    // A row sets either message or kind. Where kind is set, the text is not compared and only the
    // identity of the error counts, so wording added around a sentinel does not break the row.
    std::string message;                      // exact text, when set
    const common::ErrorKind* kind = nullptr;  // sentinel, when set
  };
  for (const auto& c : std::vector<Case>{
           {"not-a-customer", "", &common::ErrEOF},  // no account opens it: closed unanswered
           {"tok-close", "", &common::ErrEOF},
           {"tok-wrong-key", "", &common::ErrAuthFailed},
           {"tok-len16", "aead frame bad length"},
           {"tok-len0", "aead frame bad length"},
           {"tok-short", "aead response too short"},
           {"tok-truncated", "aead response truncated"},
           {"tok-bad-json", "json: incomplete JSON"},
           {"tok-bad-type", "json: cannot unmarshal string into field max_connections of type int"},
           {"tok-reject-msg", "Подписка приостановлена"},
           {"tok-reject", "profile request rejected"},
           {"tok-reject-OK", "profile request rejected"},  // only "ok" in lower case succeeds
       }) {
    // Both carriers must report a fault in the same words, so the error cannot come from
    // carrier-specific code alone.
    for (const char* pref : {"tcp", "ws"}) {
      SCOPED_TRACE(std::string(c.token) + " over " + pref);
      auto p = fetch(config(c.token, pref));
      ASSERT_FALSE(p) << "fetch succeeded";
      if (c.kind) {
        EXPECT_TRUE(common::Is(p.error(), *c.kind)) << p.error().message();
      } else {
        EXPECT_EQ(p.error().message(), c.message);
      }
    }
  }
  // Of the tokens above only not-a-customer matches no account: 1 token x 2 carriers = 2. The
  // other failures happen after the server has opened the request and so must not add to this
  // count.
  EXPECT_EQ(control_.server->unopenedCount(), 2u) << "the unknown token, once per carrier";
}

// The scripted delay is 11000 ms, so the client must give up before the answer comes. The wait is
// in real time, which makes this a slow test.
TEST_F(FetchProfileTest, TimesOutWhenTheServerAnswersAfterTenSeconds) {
  auto p = fetch(config("tok-slow", "tcp"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(common::Is(p.error(), common::ErrTimeout)) << p.error().message();
  // One request in the log shows that the time ran out while waiting for the answer, not while
  // connecting, and that the client did not send it again.
  ASSERT_EQ(control_.server->requests().size(), 1u) << "the request did arrive";
}

// Uses no fixture, because a running control server would hold the very port that has to refuse
// the connection here.
TEST(FetchProfileRefused, ReportsTheDialErrorOfPort8603) {
  zr::setClockSources({});
  // Port 8603 of this address is held bound and not listening for the whole test.
  const testsupport::ClosedPort closed("", 8603);
  if (!closed.ok()) GTEST_SKIP() << "needs root: port 8603 held closed on a reserved address";
  // The key names port 443 and yet the expected error names 8603: the control port does not come
  // from the key.
  auto cfg = zr::ParseConfig("vpn://" + closed.host() + ":443/tok-ok");
  ASSERT_TRUE(cfg);
  auto p = testsupport::run<common::Result<zr::Profile>>([c = *cfg] { return zr::FetchProfile(c); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "dial tcp " + closed.host() + ":8603: connect: connection refused");
}

}  // namespace
