// Protocol records: JSON keys, order, omission and the decoder's tolerance.
#include <gtest/gtest.h>

#include <cstdint>

#include "zr/records.h"

namespace {

// Fixes the wire form of the records by comparing whole JSON texts, so key order and the choice of
// omitted keys count as much as the values. Encoding tests fill a record and compare the text;
// decoding tests feed a literal document and read the fields back, and some do both to show that
// nothing is lost. The profile tests go one step further, from a decoded response through
// profileFromResponse to encodeProfile. The tests share no state, so they can run in any order.
TEST(ControlRequest, KeysInOrderAndEmptyOnesOmitted) {
  zr::ControlRequest r;
  r.ProtocolVersion = 2;
  r.Action = "profile";
  r.SecretKey = "tok";
  r.ClientCaps = {"node_endpoints_v1"};
  EXPECT_EQ(zr::encodeControlRequest(r),
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"tok",)"
            R"("client_caps":["node_endpoints_v1"]})");

  // The same record is filled further, so the version, secret and caps set above carry over.
  // client_caps was set first yet still comes out after data_features: the order belongs to the
  // encoder, not to the assignments.
  r.Action = "open";
  r.NodeID = "n1";
  r.DeviceID = "windows-00";
  r.ClientVersion = "0.9.19 (919)";
  r.TransportPreference = "auto";
  r.DataFeatures = {"ipv4_reply_batch_v1", "udp_superframe_v1"};
  // The middle piece needs the raw-string delimiter x because the value 0.9.19 (919) is followed
  // by a quote, and that bracket and quote would end a plain raw string early.
  EXPECT_EQ(zr::encodeControlRequest(r),
            R"({"protocol_version":2,"action":"open","username":"","secret_key":"tok",)"
            R"x("node_id":"n1","device_id":"windows-00","client_version":"0.9.19 (919)",)x"
            R"("transport_preference":"auto","data_features":["ipv4_reply_batch_v1",)"
            R"("udp_superframe_v1"],"client_caps":["node_endpoints_v1"]})");

  // A default record also shows that a zero protocol_version is left out, not written as 0.
  zr::ControlRequest empty;
  EXPECT_EQ(zr::encodeControlRequest(empty), R"({"action":"","username":"","secret_key":""})")
      << "action, username and secret_key are never omitted";
  empty.SecretKey = "q\"\\\n\u2028";
  EXPECT_EQ(zr::encodeControlRequest(empty),
            R"({"action":"","username":"","secret_key":"q\"\\\n\u2028"})");
}

TEST(ControlResponse, DecodesCaseInsensitivelyAndIgnoresUnknownKeys) {
  auto r = zr::decodeControlResponse(R"({
    "STATUS":"ok","Message":"m","username":"u","traffic_limit_bytes":18446744073709551615,
    "referral_balance":12.5,"unknown_key":{"deep":[1,2]},"server_caps":["https_split_v1"],
    "nodes":[{"ID":"n1","host":"h","control_port":443,"fallbacks":[{"host":"f","control_port":1}]},null],
    "routing":{"domainStrategy":"AsIs","rules":[{"outboundTag":"direct","domain":["a.ru"]}]},
    "max_connections":null,"session_key":"k"
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "ok");
  EXPECT_EQ(r->Message, "m");
  // This is 2^64-1. A signed field could not hold it, and a parser that went through double would
  // round it up to 2^64.
  EXPECT_EQ(r->TrafficLimitBytes, 18446744073709551615ull);
  // 12.5 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(r->ReferralBalance, 12.5);
  EXPECT_EQ(r->MaxConnections, 0) << "null leaves the zero value";
  // The null element must keep its place, giving two nodes and not one. A fatal check is needed
  // because the next lines index the vector without a bounds check.
  ASSERT_EQ(r->Nodes.size(), 2u);
  EXPECT_EQ(r->Nodes[0].ID, "n1");
  EXPECT_EQ(r->Nodes[0].Fallbacks.at(0).Host, "f");
  EXPECT_EQ(r->Nodes[1], zr::Node{}) << "a null node is a zero node";
  EXPECT_EQ(r->Routing.DomainStrategy, "AsIs");
  EXPECT_EQ(r->Routing.Rules.at(0).OutboundTag, "direct");
}

// Each document breaks one rule: a wrong type, a fraction in an integer, a negative number in an
// unsigned field, or the same kind of fault one level down in a list or node. The last three break
// the document itself: a root that is not an object, a missing closing brace and text after the
// end.
TEST(ControlResponse, WrongTypesFailTheWholeDecode) {
  for (const char* doc : {
           R"({"status":1})",
           R"({"max_connections":"3"})",
           R"({"max_connections":1.5})",
           R"({"traffic_used_bytes":-1})",
           R"({"connection_blocked":"true"})",
           R"({"server_caps":"x"})",
           R"({"server_caps":[1]})",
           R"({"nodes":{}})",
           R"({"nodes":[{"control_port":"443"}]})",
           R"({"routing":[]})",
           R"([])",
           R"({"status":"ok")",
           R"({"status":"ok"} x)",
       }) {
    // A non-fatal check, so one document that is wrongly accepted does not hide the result for the
    // others.
    EXPECT_FALSE(zr::decodeControlResponse(doc)) << doc;
  }
}

TEST(ControlResponse, ProviderIntegersAre64Bit) {
  // One node with more than 2^31-1 clients must not fail the whole profile: every integer
  // of the provider's records holds what a 64-bit integer holds, and only more fails.
  struct Case {
    const char* doc;
    // A plain function pointer is enough because the lambdas in the table capture nothing. They
    // spell out the std::int64_t return type since a lambda returning a narrower integer would not
    // convert to this pointer type.
    std::int64_t (*get)(const zr::ControlResponse&);
    std::int64_t want;
  };
  using R = const zr::ControlResponse&;
  // Several values are chosen so that cutting them to 32 bits gives something believable:
  // 4294967739 is 2^32 + 443 and would turn into port 443, 4294967424 would turn into a prefix
  // length of 128, and 1099511627776 into 0. Negative and out-of-range ports pass too, so the
  // decoder does no range check beyond the 64-bit limit.
  for (const auto& c : std::vector<Case>{
           {R"({"nodes":[{"max_clients":2147483648}]})", [](R r) -> std::int64_t { return r.Nodes.at(0).MaxClients; }, 2147483648},
           {R"({"nodes":[{"active_sessions":-3000000000}]})", [](R r) -> std::int64_t { return r.Nodes.at(0).ActiveSessions; },
            -3000000000},
           {R"({"nodes":[{"load_percent":9223372036854775807}]})", [](R r) -> std::int64_t { return r.Nodes.at(0).LoadPercent; },
            INT64_MAX},
           {R"({"nodes":[{"control_port":4294967739}]})", [](R r) -> std::int64_t { return r.Nodes.at(0).ControlPort; },
            4294967739},
           {R"({"nodes":[{"fallbacks":[{"control_port":-9223372036854775808}]}]})",
            [](R r) -> std::int64_t { return r.Nodes.at(0).Fallbacks.at(0).ControlPort; }, INT64_MIN},
           {R"({"max_connections":3000000000})", [](R r) -> std::int64_t { return r.MaxConnections; }, 3000000000},
           {R"({"active_sessions":2147483648})", [](R r) -> std::int64_t { return r.ActiveSessions; }, 2147483648},
           {R"({"registered_devices":4294967296})", [](R r) -> std::int64_t { return r.RegisteredDevices; }, 4294967296},
           {R"({"support_port":70000})", [](R r) -> std::int64_t { return r.SupportPort; }, 70000},
           {R"({"current_tariff_days":36500000000})", [](R r) -> std::int64_t { return r.CurrentTariffDays; }, 36500000000},
           {R"({"udp_port":-1})", [](R r) -> std::int64_t { return r.UDPPort; }, -1},
           {R"({"data_port":4294967739})", [](R r) -> std::int64_t { return r.DataPort; }, 4294967739},
           {R"({"data_conn_count":1099511627776})", [](R r) -> std::int64_t { return r.DataConnCount; }, 1099511627776},
           {R"({"tunnel_mtu":-5})", [](R r) -> std::int64_t { return r.TunnelMTU; }, -5},
           {R"({"tunnel_ipv6_prefix_length":4294967424})", [](R r) -> std::int64_t { return r.TunnelIPv6PrefixLength; },
            4294967424},
       }) {
    auto r = zr::decodeControlResponse(c.doc);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
    EXPECT_EQ(c.get(*r), c.want) << c.doc;
  }
  // 9223372036854775808 is 2^63, one more than the load_percent value accepted above, so the pair
  // pins the exact limit.
  auto over = zr::decodeControlResponse(R"({"nodes":[{"max_clients":9223372036854775808}]})");
  ASSERT_FALSE(over);
  // The text names the JSON key and prints the number digit for digit, not in a rounded floating
  // form.
  EXPECT_EQ(over.error().message(), "json: number 9223372036854775808 overflows field max_clients of type int");

  // The values reach the profile and its JSON unchanged.
  auto r = zr::decodeControlResponse(
      R"({"max_connections":3000000000,"nodes":[{"id":"n","max_clients":2147483648,"control_port":443}]})");
  ASSERT_TRUE(r) << r.error().message();
  const auto profile = zr::profileFromResponse(*r);
  EXPECT_EQ(profile.MaxConnections, 3000000000);
  const auto text = zr::encodeProfile(profile);
  // The trailing comma belongs to the search: it proves the number ends there and is not the start
  // of a longer one.
  EXPECT_NE(text.find(R"("MaxConnections":3000000000,)"), std::string::npos) << text;
  // The input gave max_clients before control_port, but the output has the encoder's order. The
  // closing brace shows that no zero-valued key follows.
  EXPECT_NE(text.find(R"("control_port":443,"max_clients":2147483648})"), std::string::npos) << text;
}

TEST(Node, OmitsEmptyOptionalKeys) {
  zr::Node n;
  n.ID = "n1";
  // name, host and control_port are written even when empty or zero, while country, online,
  // fallbacks and wifi vanish at their zero values.
  EXPECT_EQ(zr::encodeNode(n), R"({"id":"n1","name":"","host":"","control_port":0})");
  n.Country = "NL";
  n.Online = true;
  // The third member of the fallback is left empty, and the expected text below shows no key for
  // it.
  n.Fallbacks = {{"f.example", 443, {}}};
  n.WiFi = "avoid";
  EXPECT_EQ(zr::encodeNode(n),
            R"({"id":"n1","name":"","country":"NL","host":"","control_port":0,"online":true,)"
            R"("fallbacks":[{"host":"f.example","control_port":443}],"wifi":"avoid"})");
  // Omission is harmless only if a missing key decodes to the same zero value the encoder dropped.
  // Comparing whole nodes checks that for every field the equality covers.
  auto back = zr::decodeNode(zr::encodeNode(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

TEST(RoutingPolicy, CamelCaseKeysAndRoundTrip) {
  zr::RoutingPolicy p;
  p.Version = 3;
  p.DomainStrategy = "IPIfNonMatch";
  p.DirectDomains = {"domain:example.ru"};
  // The second outbound and the second rule are almost empty on purpose. The outbound loses its
  // type key, but the rule keeps outboundTag as an empty string, so that key is written in any
  // case.
  p.Outbounds = {{"direct", "freedom"}, {"proxy", ""}};
  p.Rules = {{"field", {"geosite:ru"}, {}, "", "direct"}, {"", {}, {}, "", ""}};
  const auto text = zr::encodeRoutingPolicy(p);
  EXPECT_EQ(text,
            R"({"version":3,"domainStrategy":"IPIfNonMatch","direct_domains":["domain:example.ru"],)"
            R"("outbounds":[{"tag":"direct","type":"freedom"},{"tag":"proxy"}],)"
            R"("rules":[{"type":"field","domain":["geosite:ru"],"outboundTag":"direct"},{"outboundTag":""}]})");
  auto back = zr::decodeRoutingPolicy(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // With nothing set, even version disappears and the result is a bare object.
  EXPECT_EQ(zr::encodeRoutingPolicy({}), "{}");
}

TEST(ProtocolWords, TransportPreferenceCipherTable) {
  struct Case { const char* in; const char* transport; const char* pref; const char* cipher; };
  // Each input goes to all three functions, so a word that one knows is an unknown word to
  // another. " TCP " is trimmed and lowered to tcp for both transport functions but is no cipher.
  // An unknown or empty word gives udp as the transport yet auto as the preference, so the two
  // fallbacks must not be merged.
  for (const auto& c : std::vector<Case>{
           {" TCP ", "tcp", "tcp", "default"},
           {"websocket", "udp", "auto", "default"},
           {"", "udp", "auto", "default"},
           {"AUTO", "udp", "auto", "default"},
           {"Https", "https", "https", "default"},
           {"quic", "quic", "quic", "default"},
           {"ws", "ws", "ws", "default"},
           {" AES-128-GCM ", "udp", "auto", "aes-128-gcm"},
           {"chacha", "udp", "auto", "chacha20-poly1305"},
           {"ChaCha20Poly1305", "udp", "auto", "chacha20-poly1305"},
           {"chacha20-poly1305", "udp", "auto", "chacha20-poly1305"},
           {"aes-256-gcm", "udp", "auto", "default"},
       }) {
    zr::ControlResponse r;
    r.Transport = c.in;
    EXPECT_EQ(zr::profileTransport(r), c.transport) << c.in;
    EXPECT_EQ(zr::normalizeTransportPreference(c.in), c.pref) << c.in;
    // The second argument is what comes back for an unknown name. "default" is no cipher name, so
    // a fallback cannot be mistaken for a match; aes-256-gcm ends there too.
    EXPECT_EQ(zr::normalizeCipher(c.in, "default"), c.cipher) << c.in;
  }
}

TEST(ProtocolWords, CapabilitiesTrimmedAndCaseless) {
  const std::vector<std::string> caps{" HTTPS_Split_V1 ", "multi_conn_v1"};
  EXPECT_TRUE(zr::hasServerCapability(caps, "https_split_v1"));
  // Here the capital letters are in the wanted name and not in the list, so case must be ignored
  // on both sides.
  EXPECT_TRUE(zr::containsFeature(caps, "MULTI_CONN_V1"));
  EXPECT_FALSE(zr::containsFeature(caps, "ipv6_tunnel_v1"));
  EXPECT_FALSE(zr::hasServerCapability({}, "https_split_v1"));
}

TEST(Profile, FromResponseNormalisesTransportAndCipher) {
  zr::ControlResponse r;
  r.Username = "u";
  r.PromoCode = "p";
  // Only the transport is given. The cipher stays empty, which makes profileFromResponse fill in
  // its own default, checked below.
  r.Transport = " TCP ";
  r.MaxConnections = 3;
  r.ReferralBalance = 1.25;
  r.ServerCaps = {"x"};
  r.Nodes = {zr::Node{.ID = "n1"}};
  auto p = zr::profileFromResponse(r);
  EXPECT_EQ(p.Transport, "tcp");
  EXPECT_EQ(p.Cipher, "aes-128-gcm") << "the profile's default cipher";
  EXPECT_EQ(p.Username, "u");
  EXPECT_EQ(p.MaxConnections, 3);
  EXPECT_EQ(p.ReferralBalance, 1.25);
  EXPECT_EQ(p.Nodes.at(0).ID, "n1");
  EXPECT_EQ(p.ServerCaps, r.ServerCaps);
}

TEST(Profile, AccessExpiredAndConnectionRefused) {
  struct Case { bool blocked; const char* reason; const char* code; bool expired; bool refused; };
  // An exact access_expired code means expired even when the connection is not blocked. Otherwise
  // the profile must be blocked and the reason must speak of expiry, in Russian or English, in
  // either case and with ё or е. In these rows, blocked but not expired means refused. The code is
  // case-sensitive: ACCESS_EXPIRED does not match, so the last row counts as refused.
  for (const auto& c : std::vector<Case>{
           {false, "", "", false, false},
           {false, "Срок истёк", "", false, false},
           {true, "Срок истёк", "", true, false},
           {true, "СРОК ИСТЕК", "", true, false},
           {true, "Subscription EXPIRED", "", true, false},
           {true, "Лимит устройств", "", false, true},
           {false, "", "access_expired", true, false},
           {true, "whatever", "access_expired", true, false},
           {true, "", "ACCESS_EXPIRED", false, true},
       }) {
    zr::Profile p;
    p.ConnectionBlocked = c.blocked;
    p.ConnectionBlockedReason = c.reason;
    p.ConnectionBlockedCode = c.code;
    EXPECT_EQ(p.AccessExpired(), c.expired) << c.reason << "/" << c.code;
    EXPECT_EQ(p.ConnectionRefused(), c.refused) << c.reason << "/" << c.code;
  }
}

TEST(Profile, EncodesEveryFieldUnderItsName) {
  zr::Profile p;
  p.Username = "u";
  p.ReferralBalance = 0.5;
  p.Nodes = {zr::Node{.ID = "n1", .Name = "N"}};
  const auto text = zr::encodeProfile(p);
  // Forty characters end inside the third key, which pins the order of the first three. An empty
  // PromoCode is still written, unlike the optional keys of a node.
  EXPECT_EQ(text.substr(0, 40), R"({"Username":"u","PromoCode":"","ExpiresA)");
  EXPECT_NE(text.find(R"("ReferralBalance":0.5,)"), std::string::npos) << text;
  // The final brackets show that Nodes is the last key. An empty ServerCaps is written as an empty
  // list, and the node inside keeps its own lower-case keys and its own omissions.
  EXPECT_NE(text.find(R"("ServerCaps":[],"Nodes":[{"id":"n1","name":"N","host":"","control_port":0}]})"),
            std::string::npos)
      << text;
}

}  // namespace
