// The tunnel resolver against dnsmasq: one exchange for concurrent lookups, the cache and its
// time-to-live on a clock the test moves, and the answers' error values.
#include <gtest/gtest.h>

#include "proxy/dns.h"
#include "proxy/errors.h"
#include "proxy_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Resolver, SingleFlightCacheAndTTL) {
  auto dns = proxytest::startDnsmasq("127.79.5.1", {"one.test,198.51.100.5", "v6only.test,2001:db8::5"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  proxytest::IoThreads io;
  auto tunnel = std::make_shared<proxytest::HostTunnel>(std::vector{asio::ip::make_address_v4("127.79.5.1")});
  std::atomic<std::int64_t> offset{0};
  // The resolver reads the time through this function, so raising offset ages the cache without
  // waiting.
  proxy::resolver r(60s, [&] { return proxy::Clock::now() + std::chrono::seconds(offset.load()); });
  std::vector<std::future<proxy::Result<proxy::Addrs>>> lookups;
  // All five lookups are started before the first result is awaited, so they overlap. Each
  // exchange with the DNS server needs a UDP dial, which makes the tunnel's dial count the number
  // of exchanges.
  for (int i = 0; i < 5; ++i) {
    lookups.push_back(asio::co_spawn(io.io(), r.lookup(proxy::Context::background(), tunnel, "one.test"),
                                     asio::use_future));
  }
  for (auto& f : lookups) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (proxy::Addrs{asio::ip::make_address_v4("198.51.100.5")}));
  }
  EXPECT_EQ(tunnel->udpDials(), 1) << "concurrent lookups share one exchange";
  // The entry was stored with offset 0 and lives 60 seconds: at 59 it still answers, at 61 it has
  // expired.
  offset = 59;
  EXPECT_TRUE(io.run(r.lookup(proxy::Context::background(), tunnel, "one.test")));
  EXPECT_EQ(tunnel->udpDials(), 1) << "answered from the cache within the TTL";
  offset = 61;
  EXPECT_TRUE(io.run(r.lookup(proxy::Context::background(), tunnel, "one.test")));
  EXPECT_EQ(tunnel->udpDials(), 2) << "asked again after the TTL";

  auto missing = io.run(r.lookup(proxy::Context::background(), tunnel, "missing.test"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::Is(missing.error(), proxy::ErrHostNotFound)) << missing.error().message();
  // The name exists but has only an IPv6 address, which must be told apart from an unknown name.
  auto v6 = io.run(r.lookup(proxy::Context::background(), tunnel, "v6only.test"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(common::Is(v6.error(), proxy::ErrNoIPv4)) << v6.error().message();
  EXPECT_EQ(r.cacheSize(), 1u) << "only successful answers are cached";
}

TEST(Resolver, ReplyChecks) {
  // A reply repeats the question, so the query itself serves as its beginning, and a few changed
  // bytes turn it into an answer.
  const auto q = proxy::buildAQuery(0x1234, "a.test");
  auto reply = q;
  reply[2] |= 0x80;  // response
  reply[7] = 1;      // one answer
  // The name is a pointer to offset 12, where the question starts after the 12-byte header. Then
  // come type A, class IN, a TTL of 60, the length 4 and the address 192.0.2.1.
  const std::vector<std::uint8_t> answer = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  reply.insert(reply.end(), answer.begin(), answer.end());
  // The name matches despite its capital letter and trailing dot.
  auto ok = proxy::parseAReply(reply, 0x1234, "A.test.");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).to_string(), "192.0.2.1");
  EXPECT_TRUE(common::Is(proxy::parseAReply(reply, 0x1235, "a.test").error(), proxy::ErrDNSMismatch)) << "other ID";
  EXPECT_TRUE(common::Is(proxy::parseAReply(reply, 0x1234, "b.test").error(), proxy::ErrDNSMismatch)) << "other name";
  EXPECT_TRUE(common::Is(proxy::parseAReply(q, 0x1234, "a.test").error(), proxy::ErrDNSMismatch)) << "not a response";
  auto servfail = reply;
  // The low four bits of this byte are the response code, and 2 is a server failure. ID and name
  // still match, so the error is a DNS failure and not a mismatch.
  servfail[3] = 2;
  EXPECT_TRUE(common::Is(proxy::parseAReply(servfail, 0x1234, "a.test").error(), proxy::ErrDNSFailure));
}

}  // namespace
