// tests/profiledb/file_format_test.cpp
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "temp_home.h"

namespace profiledb {
namespace {

using profiledb_test::readAll;
using profiledb_test::TempHome;
using profiledb_test::writeAll;

// Pins the profile file's JSON text byte for byte and checks how strictly it is read back.
// fullProfile() and the first record of kFullAndBare describe the same profile, one as a struct
// and one as text, so a field changed in one has to be changed in the other. Some tests call
// encodeFile, decodeFile and the timestamp functions directly; others send the text through a
// store, where a small change such as a deletion forces the whole file to be written again. at()
// takes seconds in UTC, and its offset affects only how the time is displayed.
Timestamp at(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offset) {
  Timestamp t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// Gives the optional keys non-empty values so that they appear in the text; the second record in
// kFullAndBare, a default Profile, shows which of them disappear at zero.
Profile fullProfile() {
  Profile p;
  p.ID = "abc@vpn.example.net_999";
  p.Server = "vpn.example.net:999";
  p.PromoCode = "ABC";
  p.Secret = "old";
  p.Username = "Иван \"q\" <&>";
  p.ExpiresAt = "2025-01-31T00:00:00Z";
  p.MaxConnections = 3;
  p.ActiveSessions = -1;
  p.RegisteredDevices = 2;
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so passing
  // through either would change the digits.
  p.TrafficLimitBytes = std::numeric_limits<std::uint64_t>::max();
  p.TrafficUsedBytes = 1;
  p.TrafficRemainingBytes = 2;
  p.SessionUploadedBytes = 3;
  p.SessionDownloadedBytes = 4;
  p.Transport = "udp";
  p.Cipher = "chacha20-poly1305";
  p.SupportPort = 8080;
  p.SupportURL = "https://s/";
  p.SubscriptionURL = "https://sub/";
  p.CurrentTariffName = "Год";
  p.CurrentTariffDays = 365;
  p.PersonalPromoCode = "ME";
  p.ReferralLink = "https://r/?a=1&b=2";
  p.ReferralBalance = 12.5;
  p.ServiceName = "Svc";
  p.ConnectionBlocked = true;
  p.ConnectionBlockedReason = "срок истёк\n";
  p.ConnectionBlockedCode = "access_expired";
  p.ServerCaps = {"https_split_v1"};
  Node n;
  n.ID = "n1";
  n.Name = "Node 1";
  n.Host = "2001:db8::1";
  n.ControlPort = 8443;
  n.MaxClients = 100;
  n.ActiveSessions = 7;
  n.LoadPercent = 42;
  n.Online = true;
  n.ServerCaps = {"a", "b"};
  n.WiFi = "avoid";
  n.AutoFallbackOnly = true;
  // The first fallback has no capabilities and loses its server_caps key; the second has port 0,
  // and control_port is still written.
  n.Fallbacks = {{"fb.example", 443, {}}, {"fb2.example", 0, {"c"}}};
  // Only four fields are set, and just those four keys appear for this node; zero counts, false
  // flags and empty lists are left out.
  Node bare;
  bare.ID = "n2";
  bare.Name = "n2";
  bare.Host = "h2";
  bare.ControlPort = 1;
  p.Nodes = {n, bare};
  p.SelectedNodeID = "n1";
  p.SelectedNodeExplicit = true;
  p.ClientRouting.DNSServersText = "1.1.1.1";
  p.ClientRouting.TransportPreference = "https";
  p.ClientRouting.UseServerRouting = true;
  p.ClientRouting.ClientDirectCoreEnabled = true;
  p.ClientRouting.ClientDirectTCPEnabled = true;
  p.ClientRouting.AutoReconnectEnabled = true;
  p.ClientRouting.AutoReconnectConfigured = true;
  p.ClientRouting.TorrentBypassEnabled = true;
  p.ClientRouting.TorrentBypassConfigured = true;
  p.ClientRouting.SplitTunnelMode = "selected";
  p.ClientRouting.SplitTunnelApps = {"a.exe"};
  p.ClientRoutingConfigured = true;
  // 1700000000 is 22:13:20 UTC on 14 November 2023; three hours east that reads 01:13:20 on the
  // 15th, and 120000000 ns shortens to .12.
  p.LastFetchedAt = at(1700000000, 120000000, 3 * 3600);
  p.CreatedAt = at(1700000000, 0, 0);
  // Five and a half hours west gives 16:43:20-05:30, and a single nanosecond needs all nine
  // digits: .000000001.
  p.UpdatedAt = at(1700000000, 1, -(5 * 3600 + 30 * 60));
  return p;
}

// Written from the record tables: every key in order, the omitted ones left out.
constexpr std::string_view kFullAndBare = R"({
  "profiles": [
    {
      "id": "abc@vpn.example.net_999",
      "server": "vpn.example.net:999",
      "promo_code": "ABC",
      "secret": "old",
      "username": "Иван \"q\" <&>",
      "expires_at": "2025-01-31T00:00:00Z",
      "max_connections": 3,
      "active_sessions": -1,
      "registered_devices": 2,
      "traffic_limit_bytes": 18446744073709551615,
      "traffic_used_bytes": 1,
      "traffic_remaining_bytes": 2,
      "session_uploaded_bytes": 3,
      "session_downloaded_bytes": 4,
      "transport": "udp",
      "cipher": "chacha20-poly1305",
      "support_port": 8080,
      "support_url": "https://s/",
      "subscription_url": "https://sub/",
      "current_tariff_name": "Год",
      "current_tariff_days": 365,
      "personal_promo_code": "ME",
      "referral_link": "https://r/?a=1&b=2",
      "referral_balance": 12.5,
      "service_name": "Svc",
      "connection_blocked": true,
      "connection_blocked_reason": "срок истёк\n",
      "connection_blocked_code": "access_expired",
      "server_caps": [
        "https_split_v1"
      ],
      "nodes": [
        {
          "id": "n1",
          "name": "Node 1",
          "host": "2001:db8::1",
          "control_port": 8443,
          "max_clients": 100,
          "active_sessions": 7,
          "load_percent": 42,
          "online": true,
          "server_caps": [
            "a",
            "b"
          ],
          "wifi": "avoid",
          "auto_fallback_only": true,
          "fallbacks": [
            {
              "host": "fb.example",
              "control_port": 443
            },
            {
              "host": "fb2.example",
              "control_port": 0,
              "server_caps": [
                "c"
              ]
            }
          ]
        },
        {
          "id": "n2",
          "name": "n2",
          "host": "h2",
          "control_port": 1
        }
      ],
      "selected_node_id": "n1",
      "selected_node_explicit": true,
      "clientRouting": {
        "dnsServersText": "1.1.1.1",
        "transportPreference": "https",
        "useServerRouting": true,
        "clientDirectCoreEnabled": true,
        "clientDirectTCPBetaEnabled": true,
        "autoReconnectEnabled": true,
        "autoReconnectConfigured": true,
        "torrentBypassEnabled": true,
        "torrentBypassConfigured": true,
        "splitTunnelMode": "selected",
        "splitTunnelApps": [
          "a.exe"
        ]
      },
      "clientRoutingConfigured": true,
      "last_fetched_at": "2023-11-15T01:13:20.12+03:00",
      "created_at": "2023-11-14T22:13:20Z",
      "updated_at": "2023-11-14T16:43:20.000000001-05:30"
    },
    {
      "id": "",
      "server": "",
      "promo_code": "",
      "clientRouting": {
        "dnsServersText": "",
        "useServerRouting": false,
        "clientDirectCoreEnabled": false,
        "clientDirectTCPBetaEnabled": false,
        "autoReconnectEnabled": false,
        "torrentBypassEnabled": false
      },
      "last_fetched_at": "0001-01-01T00:00:00Z",
      "created_at": "0001-01-01T00:00:00Z",
      "updated_at": "0001-01-01T00:00:00Z"
    }
  ]
})";

TEST(FileFormat, KeysOrderAndOmission) {
  EXPECT_EQ(encodeFile({fullProfile(), Profile{}}), kFullAndBare);
  EXPECT_EQ(encodeFile({}), "{\n  \"profiles\": []\n}");

  auto back = decodeFile(kFullAndBare);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], fullProfile());
  EXPECT_EQ((*back)[1], Profile{});
}

TEST(FileFormat, ReadingIsStrictAboutTypesAndExactAboutKeys) {
  struct Case {
    const char* text;
    const char* wantError;  // nullptr: reads
  };
  // Integer fields refuse 1e3 although its value is whole, and -1 counts as overflow for an
  // unsigned one. 29 February fails because 2023 is no leap year. "ID" and "Promo_Code" differ in
  // case from the real keys, so they are unknown and their types do not matter. null is accepted
  // for a list or a time.
  for (const auto& c : std::vector<Case>{
           {R"({"profiles": [{"max_connections": "3"}]})", "cannot unmarshal string"},
           {R"({"profiles": [{"max_connections": 1e3}]})", "cannot unmarshal number"},
           {R"({"profiles": [{"traffic_used_bytes": -1}]})", "overflows"},
           {R"({"profiles": [{"created_at": "yesterday"}]})", "parsing time"},
           {R"({"profiles": [{"created_at": "2023-02-29T00:00:00Z"}]})", "out of range"},
           {R"({"profiles": {}})", "cannot unmarshal object"},
           {R"([])", "cannot unmarshal array"},
           {R"({"profiles": [1]})", "cannot unmarshal number"},
           {R"({"profiles": [{"ID": 5, "Promo_Code": [], "extra": {"a": [1]}}]})", nullptr},
           {R"({"profiles": null})", nullptr},
           {R"({"profiles": [{"created_at": null, "nodes": null}]})", nullptr},
       }) {
    auto r = decodeFile(c.text);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.wantError), std::string::npos)
        << c.text << ": " << r.error().message();
  }
}

// A file the provider's decoder reads is no damaged file here either: deep nesting under a
// key we do not know, bad UTF-8 and lone surrogate escapes in strings (each bad byte or
// escape reads as U+FFFD). The store opens with every profile, and the next write keeps them.
TEST(FileFormat, OddButValidFilesKeepTheirProfiles) {
  // deep(33) is 33 opening and 33 closing brackets; deep(999) inside the file's own object makes
  // 1000 levels.
  const auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string top;      // members before "profiles"
    std::string profile;  // members of the first profile before its id
    std::string username;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"\"future\": " + deep(33) + ",", "", "alice", "33 levels under an unknown key"},
           {"\"future\": " + deep(999) + ",", "", "alice", "1000 levels with the file's object"},
           {"", "\"extra\": {\"a\": " + deep(33) + "},", "alice", "deep under a profile's unknown key"},
           {"", "\"username\": \"al\xFF" "i\xC3" "ce\",", "al" + r + "i" + r + "ce", "invalid UTF-8"},
           {"", "\"username\": \"al\\ud800ice\",", "al" + r + "ice", "a lone surrogate escape"},
           {"", "\"username\": \"\\udc00\\ud83d\\ude00\",", r + "\xF0\x9F\x98\x80", "a lone low surrogate, then a pair"},
       }) {
    TempHome home;
    // The default username is added only when the case brings none, since a second username key
    // would compete with the one under test.
    const std::string text = "{" + c.top + "\"profiles\": [{" + c.profile +
                             (c.profile.find("username") == std::string::npos ? "\"username\": \"alice\"," : "") +
                             "\"id\": \"a@h_999\", \"server\": \"h:999\", \"promo_code\": \"a\"},"
                             " {\"id\": \"b@h_999\", \"server\": \"h:999\", \"promo_code\": \"b\"}]}";
    writeAll(home.file(), text);
    auto db = Open();
    ASSERT_TRUE(db) << c.why << ": " << db.error().message();
    auto all = (*db)->Snapshot();
    ASSERT_EQ(all.size(), 2u) << c.why;
    EXPECT_EQ(all[0].Username, c.username) << c.why;

    // Changing profile b rewrites the whole file, so the repaired username of profile a is encoded
    // again without being touched itself.
    ASSERT_TRUE((*db)->UpdateSelectedNode("b@h_999", "")) << c.why;
    auto again = openFile(home.file());
    ASSERT_TRUE(again) << c.why << ": " << again.error().message();
    ASSERT_EQ((*again)->Snapshot().size(), 2u) << c.why;
    EXPECT_EQ((*again)->Snapshot()[0].Username, c.username) << c.why << ": written back as read";
  }
}

TEST(FileFormat, TimestampsReadBackAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing zeros of the fraction are dropped, a tenth digit is cut to nanoseconds, and an offset
  // of -00:00 becomes Z. The 1969 case lies one nanosecond before the Unix epoch, where rounding
  // towards zero would give the wrong second.
  for (const auto& c : std::vector<Case>{
           {"2024-02-29T23:59:59.5+03:00", "2024-02-29T23:59:59.5+03:00"},
           {"2024-01-01T00:00:00.500000000Z", "2024-01-01T00:00:00.5Z"},
           {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z"},
           {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
           {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
       }) {
    auto t = parseTimestamp(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(formatTimestamp(*t), c.out);
  }
  EXPECT_TRUE(parseTimestamp("0001-01-01T00:00:00Z")->isZero());
  // Each string breaks one rule: no time part, a space for T, no zone, a dot without digits, month
  // 13, hour 24, a one-digit offset hour, text after the end.
  for (const char* bad : {"2024-01-01", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00+3:00", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
}

TEST(FileFormat, NewTimesCarryTheLocalOffset) {
  const char* tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards tz only tells whether
  // the variable was set at all.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no zone data needed
  ::tzset();
  const Timestamp now = Timestamp::now();
  if (tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  // A POSIX TZ value counts hours west of UTC, so the minus in XYZ-3 means east: 10800 seconds.
  EXPECT_EQ(now.offsetSeconds, 3 * 3600);
  const std::string text = formatTimestamp(now);
  EXPECT_EQ(text.substr(text.size() - 6), "+03:00") << text;
}

// A file the store wrote, read back by a second store and written again, is unchanged.
TEST(FileFormat, StoreRoundTripIsByteIdentical) {
  TempHome home;
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message();
  ProfileInfo info;
  const Profile full = fullProfile();
  info.Username = full.Username;
  // The sum is 0.30000000000000004 as a double, so a writer using fewer than 17 significant digits
  // would change it on reload.
  info.ReferralBalance = 0.1 + 0.2;  // no short decimal form
  info.ConnectionBlockedReason = "line\u2028sep\x01";
  info.ServerCaps = full.ServerCaps;
  info.Nodes = full.Nodes;
  info.TrafficLimitBytes = full.TrafficLimitBytes;
  auto kept = (*db)->SaveProfileResult("vpn.example.net", "Keep", info);
  ASSERT_TRUE(kept.status.ok());
  ASSERT_TRUE((*db)->UpdateSelectedNode(kept.profile.ID, "n2"));
  ClientRoutingSettings routing;
  routing.DNSServersText = "1.1.1.1; 8.8.8.8";
  routing.SplitTunnelMode = "excluded";
  routing.SplitTunnelApps = {"Z.exe", "y.EXE"};
  ASSERT_TRUE((*db)->UpdateRouting(kept.profile.ID, routing));
  ASSERT_TRUE((*db)->SaveProfile("h", "drop-me", {}).second.ok());

  // A second store reads the file and makes the same change as the first.
  const auto copyPath = home.root() / "copy.json";
  // Copied before the deletion, so both stores start from the same bytes: one holds the records it
  // built in memory, the other holds what it decoded.
  std::filesystem::copy_file(home.file(), copyPath);
  auto second = openFile(copyPath);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*db)->Delete("drop-me@h_999").ok());
  ASSERT_TRUE((*second)->Delete("drop-me@h_999").ok());
  // The two deletions run at different moments, so equality also requires that Delete stamps no
  // new time on the profile that stays.
  EXPECT_EQ(readAll(copyPath), readAll(home.file()));
}

// A hand-written file already in the store's form survives a load and a write unchanged,
// times in foreign offsets included.
TEST(FileFormat, ForeignOffsetsSurviveLoadAndWrite) {
  TempHome home;
  // Cuts the text just before the comma that introduces the second profile, leaving the first one
  // without the closing brackets. The search literal must match the spacing of kFullAndBare
  // exactly, or find returns npos and the whole text is kept.
  const std::string kept = std::string(kFullAndBare.substr(0, kFullAndBare.find(R"(,
    {
      "id": "")")));
  const std::string extra = R"(,
    {
      "id": "gone",
      "server": "h:999",
      "promo_code": "gone"
    }
  ]
})";
  writeAll(home.file(), kept + extra);
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Delete("gone").ok());
  // What remains is the first profile plus the closing brackets, with +03:00 and -05:30 intact
  // rather than converted to UTC or local time.
  EXPECT_EQ(readAll(home.file()), kept + "\n  ]\n}");
}

}  // namespace
}  // namespace profiledb
