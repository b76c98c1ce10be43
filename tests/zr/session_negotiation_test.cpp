// Negotiation rules that need no network: transport validation, lane count, the IPv6
// offer, batches, and the automatic fallback's timing under a controllable clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "support/test_support.h"
#include "zr/ipv6_tunnel.h"
#include "zr/session_open.h"

namespace {

using namespace std::chrono;

// Each row gives the client's preference, the transport the node selected and the expected error
// text, empty for success. An explicit "https" binds: an answer of "udp" or of nothing is refused,
// while "quic" accepts "udp" and "auto" accepts an empty answer. The rule also holds the other
// way, since "auto" may not end up on "https". Errors around https carry the "split-unavailable: "
// prefix, so the same unknown transport reads differently under "https" and "tcp".
TEST(ValidateOpenTransport, Table) {
  struct Case { const char* pref; const char* node; const char* want; };
  for (const auto& c : std::vector<Case>{
           {"https", "https", ""},
           {"https", "udp", "split-unavailable: Split control selected \"udp\" transport"},
           {"https", "", "split-unavailable: Split control selected \"\" transport"},
           {"https", "carrier-pigeon", "split-unavailable: unsupported control transport \"carrier-pigeon\""},
           {"auto", "https", "split-unavailable: Split transport requires an explicit choice"},
           {"quic", "udp", ""},
           {"auto", "", ""},
           {"tcp", "carrier-pigeon", "unsupported control transport \"carrier-pigeon\""},
       }) {
    auto st = zr::validateOpenTransport(c.pref, c.node);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.pref << "/" << c.node;
  }
}

// With multi_conn_v1 in the reply a count above 8 is cut to 8, so 12 becomes 8 and 4 stays 4;
// without it 12 becomes 1. The entry " MULTI_CONN_V1" requires a match that ignores case and
// surrounding spaces.
TEST(NegotiatedDataConnCount, CappedAndOnlyWithTheFeature) {
  struct Case { int count; std::vector<std::string> features; int want; };
  for (const auto& c : std::vector<Case>{
           {12, {"multi_conn_v1"}, 8}, {12, {}, 1}, {4, {" MULTI_CONN_V1"}, 4}, {1, {"multi_conn_v1"}, 1}, {0, {}, 1},
       }) {
    zr::ControlResponse r;
    r.DataConnCount = c.count;
    r.DataFeatures = c.features;
    EXPECT_EQ(zr::negotiatedDataConnCount(r), c.want) << c.count;
  }
}

// Both values arrive as 64-bit integers and must be checked before they are narrowed. 4294967739
// is 2^32 + 443, so cut to 32 bits it would pass as port 443. An MTU of 0 is accepted although it
// lies below 576; other values must fall within 576-65535, both ends included.
TEST(ValidateDataPath, PortAndMTUAsASocketAndAnInterfaceTakeThem) {
  struct Case { std::int64_t port; std::int64_t mtu; const char* want; };  // want: "" = valid
  for (const auto& c : std::vector<Case>{
           {1, 0, ""},
           {65535, 0, ""},
           {443, 576, ""},
           {443, 65535, ""},
           {70000, 0, "server returned data port 70000 outside 1-65535"},
           {65536, 0, "server returned data port 65536 outside 1-65535"},
           {-1, 0, "server returned data port -1 outside 1-65535"},
           {4294967739, 1400, "server returned data port 4294967739 outside 1-65535"},
           {443, 575, "server returned tunnel MTU 575 outside 576-65535"},
           {443, 65536, "server returned tunnel MTU 65536 outside 576-65535"},
           {443, -5, "server returned tunnel MTU -5 outside 576-65535"},
           {443, 70000, "server returned tunnel MTU 70000 outside 576-65535"},
       }) {
    auto st = zr::validateDataPath(c.port, c.mtu);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.port << " " << c.mtu;
  }
}

TEST(OpenRequest, FeaturesAndCapsByPreference) {
  zr::Config cfg;
  cfg.Secret = "tok";
  cfg.IPv6Capable = true;
  auto req = zr::buildOpenRequest(cfg, "https");
  // Comparing the encoded text fixes the order of fields and features as well as their presence,
  // and shows that an empty username is still sent.
  EXPECT_EQ(zr::encodeControlRequest(req),
            R"({"protocol_version":2,"action":"open","username":"","secret_key":"tok",)"
            R"("transport_preference":"https","data_features":["ipv4_reply_batch_v1","udp_superframe_v1",)"
            R"("multi_conn_v1","ipv6_tunnel_v1","https_uplink_pipeline_v1"],)"
            R"("client_caps":["node_endpoints_v1","https_split_v1"]})");
  // The two switches go off together: without IPv6Capable the request drops ipv6_tunnel_v1, and
  // without the "https" preference it drops https_uplink_pipeline_v1 and the https_split_v1
  // capability.
  cfg.IPv6Capable = false;
  req = zr::buildOpenRequest(cfg, "auto");
  EXPECT_EQ(req.DataFeatures, (std::vector<std::string>{"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"}));
  EXPECT_EQ(req.ClientCaps, (std::vector<std::string>{"node_endpoints_v1"}));
}

// The outcome is an error, no tunnel, or a tunnel with its address. A node that enables IPv6 must
// echo the feature, give an MTU of at least 1280 and a /128 prefix, and send a global unicast
// address. Link-local, IPv4-mapped, loopback, multicast, site-local and IPv4-compatible forms are
// refused. The last row shows that 1280 itself passes and that spaces around the address are
// trimmed.
TEST(NegotiateIPv6, Table) {
  const std::vector<std::string> echoed{"ipv6_tunnel_v1"};
  struct Case { bool enabled; std::vector<std::string> features; const char* addr; std::int64_t prefix; int mtu; const char* want; };
  for (const auto& c : std::vector<Case>{
           {false, {}, "", 0, 1360, "<none>"},
           {true, {}, "2001:db8::1", 128, 1360, "узел включил IPv6, не согласовав ipv6_tunnel_v1"},
           {true, echoed, "2001:db8::1", 128, 1279, "для IPv6 нужен MTU туннеля не меньше 1280, узел прислал 1279"},
           {true, echoed, "2001:db8::1", 64, 1360, "IPv6-туннель требует адрес /128, узел прислал /64"},
           // 2^32 + 128 is no 128, whatever 32 bits of it say.
           {true, echoed, "2001:db8::1", 4294967424, 1360, "IPv6-туннель требует адрес /128, узел прислал /4294967424"},
           {true, echoed, "fe80::1", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"fe80::1\""},
           {true, echoed, "::ffff:1.2.3.4", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"::ffff:1.2.3.4\""},
           {true, echoed, "::1", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"::1\""},
           {true, echoed, "ff02::1", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"ff02::1\""},
           {true, echoed, "fec0::1", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"fec0::1\""},
           {true, echoed, "::abcd:1", 128, 1360, "узел прислал непригодный IPv6-адрес туннеля: \"::abcd:1\""},
           {true, echoed, " 2001:db8::1 ", 128, 1280, "2001:db8::1"},
       }) {
    auto r = zr::NegotiateIPv6(c.features, c.enabled, c.addr, c.prefix, c.mtu);
    std::string got = !r ? r.error().message() : (*r ? (*r)->AddrString() : "<none>");
    EXPECT_EQ(got, c.want) << c.addr;
  }
}

// Builds a 40-byte fixed header followed by a zeroed payload: version 6 in the first byte, the
// payload length at offset 4, the source at 8 and the destination at 24. A payload of 20 gives a
// 60-byte packet. The length field has 16 bits, so payload must stay at or below 65535.
common::Bytes ipv6Packet(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                         std::size_t payload) {
  common::Bytes p(40 + payload, 0);
  p[0] = 0x60;
  common::storeBigEndian16(p.data() + 4, static_cast<std::uint16_t>(payload));
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

// Covers both directions of one batch format: a two-byte big-endian packet count, then for each
// packet a two-byte length and its bytes. Building requires the tunnel's own address as the
// source, and decoding requires it as the destination, hence the mirrored pair of packets.
TEST(IPv6Batches, BuildAndDecodeLimits) {
  const auto self = *zr::parseUnicastIPv6("2001:db8::1");
  const auto peer = *zr::parseUnicastIPv6("2001:db8::99");
  const zr::IPv6Tunnel tunnel(self, 128);
  const auto out = ipv6Packet(self, peer, 20);
  const auto in = ipv6Packet(peer, self, 20);

  common::Bytes payload;
  // The views only borrow the bytes of the packet, which must therefore outlive them.
  std::vector<common::ByteView> views(3, common::ByteView(out));
  ASSERT_TRUE(zr::BuildBatchPayload(&tunnel, views, 1400, payload));
  EXPECT_EQ(payload.size(), 2u + 3 * (2 + 60));
  EXPECT_EQ(zr::BuildBatchPayload(nullptr, views, 1400, payload).error().message(), "IPv6 не согласован");
  std::vector<common::ByteView> many(129, common::ByteView(out));
  EXPECT_EQ(zr::BuildBatchPayload(&tunnel, many, 1400, payload).error().message(),
            "неверное число пакетов в пачке IPv6: 129");
  const auto big = ipv6Packet(self, peer, 3000);
  std::vector<common::ByteView> heavy(100, common::ByteView(big));
  // Each packet of 3040 bytes fits the MTU of 9000 and 100 packets are not too many, so it is the
  // total that fails: 2 + 100 × (2 + 3040) = 304202.
  EXPECT_EQ(zr::BuildBatchPayload(&tunnel, heavy, 9000, payload).error().message(),
            "пачка IPv6 слишком велика: 304202");
  // The second packet has the peer as its source, so the error names position 1, counted from
  // zero.
  std::vector<common::ByteView> wrongSource{common::ByteView(out), common::ByteView(in)};
  EXPECT_EQ(zr::BuildBatchPayload(&tunnel, wrongSource, 1400, payload).error().message(),
            "негодный исходящий пакет IPv6 в позиции 1");

  // Inbound: a batch of two replies decodes to two copies; damage anywhere rejects it all.
  common::Bytes batch{0, 2};
  for (int i = 0; i < 2; ++i) {
    batch.push_back(0);
    batch.push_back(60);
    batch.insert(batch.end(), in.begin(), in.end());
  }
  auto decoded = zr::DecodeBatchPayload(&tunnel, batch, 1400);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
  struct Case { std::function<void(common::Bytes&)> damage; const char* want; };
  // Each row spoils one thing. A count of 3 over two packets runs out at the third length,
  // position 2. A length of 39 is one byte short of an IPv6 header. Offset 4 + 24 + 15 skips the
  // count and first length, then reaches the last byte of the first destination, so the packet is
  // no longer addressed to this tunnel.
  for (const auto& c : std::vector<Case>{
           {[](common::Bytes& b) { b.push_back(0); }, "лишние байты в хвосте пачки IPv6: 1"},
           {[](common::Bytes& b) { b[1] = 3; }, "в пачке IPv6 нет длины пакета 2"},
           {[](common::Bytes& b) { b[1] = 0; }, "неверное число пакетов в пачке IPv6: 0"},
           {[](common::Bytes& b) { b[3] = 39; }, "неверная длина пакета IPv6 39 в позиции 0"},
           {[](common::Bytes& b) { b[4 + 24 + 15] ^= 1; }, "негодный входящий пакет IPv6 в позиции 0"},
           {[](common::Bytes& b) { b.resize(1); }, "неверный размер пачки IPv6: 1"},
       }) {
    // The damage is done to a fresh copy, so one row's change cannot leak into the next.
    auto b = batch;
    c.damage(b);
    auto r = zr::DecodeBatchPayload(&tunnel, b, 1400);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The layout matches the IPv6 batch: a count, then length and bytes per packet. The walker checks
// only this framing, as packets of one and two bytes pass without an IP header.
TEST(IPv4Batches, WalkAndFormatErrors) {
  const common::Bytes good{0, 2, 0, 1, 0xAA, 0, 2, 0xBB, 0xCC};
  std::vector<common::Bytes> seen;
  // The callback receives a view, so the bytes are copied out to be compared after the walk.
  ASSERT_TRUE(zr::ForEachIPv4BatchPacket(good, [&](common::ByteView p) {
    seen.emplace_back(p.begin(), p.end());
    return common::Status{};
  }));
  EXPECT_EQ(seen, (std::vector<common::Bytes>{{0xAA}, {0xBB, 0xCC}}));
  struct Case { common::Bytes payload; const char* want; };
  // Item numbers in the errors count from zero: a batch that announces two packets but holds one
  // fails at item 1. A length of 5 with two bytes left is reported as an invalid length, and a
  // byte left after the last packet is also an error.
  for (const auto& c : std::vector<Case>{
           {{0}, "batch too short"},
           {{0, 0}, "invalid batch count 0"},
           {{0, 65}, "invalid batch count 65"},
           {{0, 2, 0, 1, 0xAA}, "missing packet length at item 1"},
           {{0, 1, 0, 0}, "invalid packet length 0 at item 0"},
           {{0, 1, 0, 5, 1, 2}, "invalid packet length 5 at item 0"},
           {{0, 1, 0, 1, 0xAA, 0}, "trailing batch payload bytes: 1"},
       }) {
    auto st = zr::ForEachIPv4BatchPacket(c.payload, [](common::ByteView) { return common::Status{}; });
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // An error returned by the callback comes back to the caller unchanged.
  auto stop = zr::ForEachIPv4BatchPacket(good, [](common::ByteView) { return common::Status(common::Error("stop")); });
  EXPECT_EQ(stop.error().message(), "stop");
}

// Automatic fallback under a clock the test moves: each scripted attempt advances it.
struct Script {
  // The transport is the one the attempt reports, with "ok" standing for success. dataFailure
  // marks a failure of the data path rather than of control, and takes is how far the attempt
  // moves the clock.
  struct Step { std::string transport; bool dataFailure; seconds takes; };
  std::map<std::string, Step> steps;
  steady_clock::time_point now{};
  std::vector<std::string> tried;
};

// Stands in for a real open. The script is held by pointer and must outlive the coroutine, while
// pref is taken by value so that the coroutine owns it. A preference with no step makes at()
// throw, so an attempt the test did not foresee cannot pass quietly.
zr::Task<zr::OpenAttempt> scriptedAttempt(Script* s, std::string pref) {
  s->tried.push_back(pref);
  const auto& step = s->steps.at(pref);
  s->now += step.takes;
  zr::OpenAttempt a;
  a.transport = step.transport;
  if (step.transport == "ok") {
    // Success carries a null session, so callers here may test the result but must not use the
    // session.
    a.session = std::shared_ptr<zr::Session>();
  } else {
    common::Error e = common::Errorf("{} failed", pref);
    // Only the wrapped error counts as a data failure, which is what lets the automatic choice
    // move on to another transport.
    a.session = step.dataFailure ? zr::dataOpenError(e) : e;
  }
  co_return a;
}

struct FallbackRun {
  std::vector<std::string> tried;
  std::string error;  // empty on success
  std::vector<std::string> log;
};

// Runs one open to its end and gathers the attempts, the final error and the log lines. The
// attempt and clock callbacks share the local script by reference, so time spent in an attempt is
// visible to the opener at once.
FallbackRun runFallback(std::string pref, Script script) {
  FallbackRun out;
  common::setLogf([&](std::string_view line) { out.log.emplace_back(line); });
  auto r = testsupport::run<common::Result<std::shared_ptr<zr::Session>>>([&]() {
    zr::OpenAttemptFunc attempt = [&](std::string p) { return scriptedAttempt(&script, std::move(p)); };
    zr::OpenClockFunc clock = [&] { return script.now; };
    return zr::openWithFallback(pref, std::move(attempt), std::move(clock));
  });
  // The log callback refers to the local result, so it must be removed before this function
  // returns.
  common::setLogf(nullptr);
  out.tried = script.tried;
  if (!r) out.error = r.error().message();
  return out;
}

// The first attempt ends on udp, so udp is left out of the later round. After 2 + 3 = 5 s, 20 of
// the 25 s remain, enough to try tcp. The times in the log belong to single attempts, 3 s for quic
// and 1 s for tcp, and are not running totals.
TEST(OpenFallback, TriesQuicUdpTcpSkippingTheFailedOne) {
  auto run = runFallback("auto", {{{"auto", {"udp", true, seconds(2)}},
                                   {"quic", {"quic", true, seconds(3)}},
                                   {"tcp", {"ok", false, seconds(1)}}}});
  EXPECT_EQ(run.tried, (std::vector<std::string>{"auto", "quic", "tcp"}));
  EXPECT_EQ(run.error, "");
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log[0], "zr: авто: транспорт udp не прошёл пробу данных (auto failed) — перебираю остальные");
  EXPECT_EQ(run.log[1], "zr: авто: quic тоже не прошёл за 3s (quic failed)");
  EXPECT_EQ(run.log[2], "zr: авто: перешёл на tcp после отказа udp за 1s");
}

// The first attempt counts towards the limit: 25 - 2 - 18 = 5.
TEST(OpenFallback, StopsWhenLessThanSixSecondsRemain) {
  // The QUIC attempt runs until 5 s of the 25 remain: TCP is not tried, the first error wins.
  auto run = runFallback("auto", {{{"auto", {"udp", true, seconds(2)}},
                                   {"quic", {"quic", true, seconds(18)}},
                                   {"tcp", {"ok", false, seconds(1)}}}});
  EXPECT_EQ(run.tried, (std::vector<std::string>{"auto", "quic"}));
  EXPECT_EQ(run.error, "auto failed");
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log[2], "zr: авто: срок подбора (25s) вышел — дальше не перебираю, осталось 5s");
}

// Falling back needs both the "auto" preference and a data failure. The first run has the data
// failure but an explicit choice, and the second has "auto" but a control failure. Each ends after
// one attempt, the second without a log line.
TEST(OpenFallback, NoFallbackForExplicitChoiceOrControlFailure) {
  auto explicitRun = runFallback("udp", {{{"udp", {"udp", true, seconds(1)}}}});
  EXPECT_EQ(explicitRun.tried, (std::vector<std::string>{"udp"}));
  EXPECT_EQ(explicitRun.error, "udp failed");
  auto controlRun = runFallback("auto", {{{"auto", {"udp", false, seconds(1)}}}});
  EXPECT_EQ(controlRun.tried, (std::vector<std::string>{"auto"}));
  EXPECT_TRUE(controlRun.log.empty());
}

}  // namespace
