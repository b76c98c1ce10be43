// Direct-domain matching and the reading of DNS answers that come back through the tunnel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captures.h"
#include "support/packets.h"
#include "zr/routing_policy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The policy comes back without prepared matchers. A test that wants them calls PrepareMatchers
// afterwards, and from then on edits to DirectDomains no longer change the answers.
zr::RoutingPolicy policyWith(std::vector<std::string> domains, std::vector<zr::RouteRule> rules = {}) {
  zr::RoutingPolicy p;
  p.DirectDomains = std::move(domains);
  p.Rules = std::move(rules);
  return p;
}

TEST(DirectDomains, MatchersByKind) {
  // Different letters keep the two apart. A regexp pattern matches anywhere in a name, so 257
  // letters a would contain the 256-letter pattern and count as direct even with the longer
  // pattern dropped.
  const std::string long256(256, 'a'), long257(257, 'b');
  // Kind prefixes are read without regard to case, as REGEXP: shows. The text after "domain:"
  // keeps its leading space, which is why spaced.com is expected not to match. Of the two rules, "
  // Direct " counts after trimming and case folding, while "proxy" adds nothing.
  auto policy = policyWith({".suffix.com", "exact.org", "*.wild.net", "regexp:^(www\\.)?anch\\.io$", "REGEXP:cdn[0-9]+",
                            "regexp:" + long256, "regexp:" + long257, "regexp:(", "regexp:", "domain: spaced.com",
                            "suffix:suf.com", "domain:dom.com", "  ", ""},
                           {{"", {"rule.com"}, {}, "", " Direct "}, {"", {"proxied.com"}, {}, "", "proxy"}});
  struct Case {
    std::string name;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"suffix.com", true},      {"a.b.suffix.com", true},  {"badsuffix.com", false},
      {"exact.org", true},       {"x.exact.org", true},     {"exact.org.uk", false},
      {"wild.net", false},       {"a.wild.net", true},      {"awild.net", false},
      {"anch.io", true},         {"www.anch.io", true},     {"sub.anch.io", false},
      {"cdn12.host.com", true},  {"img.CDN7.example", true}, {"cdn.example", false},
      {long256, true},           {long257, false},
      {"spaced.com", false},     {"suf.com", true},         {"x.suf.com", true},
      {"dom.com", true},         {"rule.com", true},        {"www.rule.com", true},
      {"proxied.com", false},
      {"  WWW.Suffix.COM. ", true}, {".exact.org.", true},  {"...", false},
      {"", false},               {"other.com", false},
  };
  // Without prepared matchers they are built on the fly; prepared ones give the same answers.
  for (const bool prepared : {false, true}) {
    // The unprepared pass has to come first: PrepareMatchers changes the shared policy, and
    // nothing here takes the matchers away again.
    if (prepared) zr::PrepareMatchers(policy);
    for (const auto& c : cases) {
      EXPECT_EQ(zr::MatchesDirectDomain(policy, c.name), c.direct) << c.name << " prepared=" << prepared;
    }
  }
  // The 14 entries leave 9 matchers after five are dropped, and the direct rule's rule.com comes
  // tenth. A regexp matcher shows an empty value, so the three that remain look alike in this
  // list.
  const auto built = zr::buildDirectMatchers(policy);
  std::vector<std::string> kinds;
  for (const auto& m : built.matchers) kinds.push_back(m.kind + ":" + m.value);
  EXPECT_EQ(kinds, (std::vector<std::string>{"suffix:suffix.com", "exact:exact.org", "wildcard:wild.net", "regexp:",
                                             "regexp:", "regexp:", "suffix: spaced.com", "suffix:suf.com",
                                             "suffix:dom.com", "exact:rule.com"}))
      << "order kept; the 257-character, uncompilable and empty patterns and blank entries dropped";
}

// Prepared matchers are a snapshot: an edit to the list alone does not change what a prepared
// policy matches.
TEST(DirectDomains, PreparedMatchersAreTheOnesUsed) {
  auto policy = policyWith({"before.com"});
  zr::PrepareMatchers(policy);
  policy.DirectDomains = {"after.com"};
  EXPECT_TRUE(zr::MatchesDirectDomain(policy, "before.com"));
  EXPECT_FALSE(zr::MatchesDirectDomain(policy, "after.com"));
}

TEST(DirectIPRoutes, DirectRulesAddTheirAddressesWithoutRepeats) {
  zr::RoutingPolicy p;
  p.DirectIPs = {"10.0.0.0/8", " 10.0.0.0/8 ", "", "192.0.2.7"};
  p.Rules = {{"", {}, {"10.0.0.0/8", "198.51.100.0/24"}, "", "\tDIRECT"}, {"", {}, {"203.0.113.9"}, "", "block"}};
  EXPECT_EQ(zr::DirectIPRoutes(p), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7", "198.51.100.0/24"}));
}

// A DNS message written by hand: header, questions, answers with compressed owners.
struct Dns {
  Bytes m;
  // The counts come from the caller and are not tied to what question() and record() append, which
  // lets a test declare 1000 answers and supply two. The first question must follow the 12-byte
  // header at once, since record() points at offset 12.
  Dns(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    m = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    testpackets::put16(&m[2], flags);
    testpackets::put16(&m[4], qd);
    testpackets::put16(&m[6], an);
  }
  // Writes length-prefixed labels and a closing zero: "a.test" becomes 1 a 4 t e s t 0, and an
  // empty string just the zero. Lengths are not checked; a label of more than 63 characters would
  // yield a byte that no longer reads as a label length.
  Dns& name(const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      m.push_back(static_cast<std::uint8_t>(dot - start));
      m.insert(m.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
    return *this;
  }
  Dns& question(const std::string& n, std::uint16_t type = 1) {
    name(n);
    Bytes tc = {0, 0, 0, 1};
    testpackets::put16(&tc[0], type);
    m.insert(m.end(), tc.begin(), tc.end());
    return *this;
  }
  // Owner: a pointer to the first question's name.
  Dns& record(std::uint16_t type, const Bytes& data, std::uint16_t cls = 1) {
    // Pointer 0xC00C (offset 12), type at 2, class at 4, a TTL of 60 at 6 and the data length at
    // 10. The length is the true size of data, so even a 5-byte A record is well framed and can be
    // stepped over.
    Bytes r = {0xC0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0};
    testpackets::put16(&r[2], type);
    testpackets::put16(&r[4], cls);
    testpackets::put16(&r[10], static_cast<std::uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    m.insert(m.end(), r.begin(), r.end());
    return *this;
  }
};

constexpr std::uint8_t kResolver[4] = {10, 77, 0, 1};
constexpr std::uint8_t kClient[4] = {10, 77, 0, 2};
// 0x8000 marks a response; 0x0100 and 0x0080 are recursion desired and available. Passing 0x0100
// alone turns the same message into a query.
constexpr std::uint16_t kResponse = 0x8180;

Bytes overUDP(const Bytes& msg, std::uint16_t sport = 53, std::uint16_t dport = 40000) {
  return testpackets::udp(kResolver, kClient, sport, dport, msg);
}

// dataOffset counts 4-byte words, as in the TCP header: 5 gives 20 bytes, 8 gives 32, the extra 12
// being zeroed options. The two-byte length that DNS over TCP puts before a message follows the
// header, so a reader that assumed 20 bytes would take options for the length.
Bytes overTCP(const Bytes& msg, std::uint8_t dataOffset = 5) {
  Bytes tcp(4u * dataOffset, 0);
  testpackets::put16(&tcp[0], 53);
  testpackets::put16(&tcp[2], 40001);
  tcp[12] = static_cast<std::uint8_t>(dataOffset << 4);
  tcp[13] = 0x18;
  tcp.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  tcp.push_back(static_cast<std::uint8_t>(msg.size()));
  tcp.insert(tcp.end(), msg.begin(), msg.end());
  return testpackets::ipv4(kResolver, kClient, 6, tcp);
}

// The AAAA record sits between the two A records, so the second address is found only by stepping
// over its 16 bytes.
Bytes twoAAndAAAA(std::uint16_t flags = kResponse) {
  return Dns(flags, 1, 3)
      .question("Direct.Lab.Test")
      .record(1, {198, 51, 100, 7})
      .record(28, Bytes(16, 0x20))
      .record(1, {198, 51, 100, 8})
      .m;
}

TEST(DNSAnswers, ARecordsOfUDPAndTCPResponses) {
  const std::vector<std::string> both = {"198.51.100.7", "198.51.100.8"};
  for (const auto& pkt : {overUDP(twoAAndAAAA()), overTCP(twoAAndAAAA()), overTCP(twoAAndAAAA(), 8),
                          overUDP(twoAAndAAAA(), 40000, 53)}) {
    const auto a = zr::dnsAnswerARecords(pkt);
    EXPECT_EQ(a.name, "Direct.Lab.Test") << "no case folding of the query name";
    EXPECT_EQ(a.addresses, both);
  }
}

// Answers a real resolver (dnsmasq) sent, over UDP and TCP.
TEST(DNSAnswers, CapturedFromARealResolver) {
  auto policy = policyWith({"direct.lab.test"});
  zr::PrepareMatchers(policy);
  const struct {
    const char* capture;
    std::string name;
    std::vector<std::string> addresses;
    bool direct;
  } cases[] = {
      {"dns_udp_two_a", "direct.lab.test", {"198.51.100.7", "198.51.100.8"}, true},
      {"dns_tcp_two_a", "direct.lab.test", {"198.51.100.7", "198.51.100.8"}, true},
      // The A records behind a CNAME count, though the name asked is not direct.
      {"dns_udp_cname", "alias.lab.test", {"198.51.100.8", "198.51.100.7"}, false},
      {"dns_udp_aaaa", "v6.lab.test", {}, false},
      {"dns_udp_nxdomain", "missing.lab.test", {}, false},
      {"dns_udp_query", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::captureWhat(c.capture));
    const auto packet = testsupport::capture(c.capture);
    const auto a = zr::dnsAnswerARecords(packet);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.addresses, c.addresses);
    // The name is not compared here, because this call blanks it when an answer holds no A record,
    // while dnsAnswerARecords still reports it.
    const auto d = zr::DNSAnswerForDirectRouting(policy, packet);
    EXPECT_EQ(d.direct, c.direct);
    EXPECT_EQ(d.addresses.size(), c.addresses.size());
  }
}

TEST(DNSAnswers, WhatIsNotAnAnswerGivesNothing) {
  const Bytes good = twoAAndAAAA();
  Bytes badOffset = overTCP(good);
  // Byte 12 of the TCP header, behind 20 bytes of IPv4 header.
  badOffset[20 + 12] = 0x40;  // data offset 4
  Bytes farOffset = overTCP(good, 15);
  farOffset.resize(20 + 40);  // the header claims more than the packet holds
  Bytes shortIHL = overUDP(good);
  shortIHL[0] = 0x44;
  Bytes icmp = overUDP(good);
  icmp[9] = 1;
  const Bytes whole = overUDP(good);
  // The 27-byte prefix holds the IPv4 header and 7 of the 8 bytes of a UDP header. The message
  // that declares 40 questions holds one, so the reader runs out before it reaches any answer. An
  // empty query name voids even a well-formed A record.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"query (QR clear)", overUDP(twoAAndAAAA(0x0100))},
      {"neither port 53", overUDP(good, 5353, 40000)},
      {"TCP data offset below 5", badOffset},
      {"TCP data offset beyond the packet", farOffset},
      {"header length below 20", shortIHL},
      {"not UDP or TCP", icmp},
      {"IPv6", Bytes(60, 0x60)},
      {"too short", Bytes(whole.begin(), whole.begin() + 27)},
      {"questions that lie", overUDP(Dns(kResponse, 40, 1).question("a.test").record(1, {1, 2, 3, 4}).m)},
      {"empty query name", overUDP(Dns(kResponse, 1, 1).question("").record(1, {1, 2, 3, 4}).m)},
  };
  for (const auto& [what, pkt] : cases) {
    const auto a = zr::dnsAnswerARecords(pkt);
    EXPECT_TRUE(a.name.empty() && a.addresses.empty()) << what << ": " << a.name;
  }
}

TEST(DNSAnswers, MalformedAnswersKeepWhatCameBefore) {
  // Answer counts that lie, a record running past the packet, and a class or size that is
  // not an IPv4 address.
  const struct {
    const char* what;
    Bytes msg;
    std::vector<std::string> addresses;
  } cases[] = {
      {"count of 1000 with two records", Dns(kResponse, 1, 1000).question("a.test").record(1, {1, 1, 1, 1}).record(1, {2, 2, 2, 2}).m,
       {"1.1.1.1", "2.2.2.2"}},
      {"second record truncated", [] {
         // The second record still declares 4 bytes of data but only 2 are left, so its address is
         // dropped and the first is kept.
         auto m = Dns(kResponse, 1, 2).question("a.test").record(1, {1, 1, 1, 1}).record(1, {2, 2, 2, 2}).m;
         m.resize(m.size() - 2);
         return m;
       }(), {"1.1.1.1"}},
      {"CHAOS class and a 5-byte A", Dns(kResponse, 1, 3).question("a.test").record(1, {9, 9, 9, 9}, 3).record(1, {1, 2, 3, 4, 5}).record(1, {3, 3, 3, 3}).m,
       {"3.3.3.3"}},
  };
  for (const auto& c : cases) {
    const auto a = zr::dnsAnswerARecords(overUDP(c.msg));
    EXPECT_EQ(a.name, "a.test") << c.what;
    EXPECT_EQ(a.addresses, c.addresses) << c.what;
  }
}

TEST(DNSNames, PointersLoopsAndLimits) {
  // Message offset 0 here: the "packet" is the message itself.
  const Bytes selfLoop = {0xC0, 0x00};
  const Bytes pingPong = {0xC0, 0x02, 0xC0, 0x00};
  // The pointer at offset 4 leads to offset 6. The expected next is also 6, because reading goes
  // on right after the two pointer bytes, not at 12, where the name they lead to ends.
  const Bytes viaPointer = {3, 'w', 'w', 'w', 0xC0, 0x06, 4, 'z', 'o', 'n', 'e', 0};
  const Bytes badLength = {0x40, 'a', 0};
  const Bytes cutLabel = {5, 'a', 'b'};
  const Bytes noEnd = {1, 'a'};
  const Bytes cutPointer = {1, 'a', 0xC0};
  struct Case {
    const char* what;
    Bytes b;
    bool ok;
    std::string name;
    std::size_t next;
  };
  for (const auto& c : std::vector<Case>{{"self pointer", selfLoop, false, "", 0},
                                         {"two pointers at each other", pingPong, false, "", 0},
                                         {"label then pointer", viaPointer, true, "www.zone", 6},
                                         {"label length 64", badLength, false, "", 0},
                                         {"label past the end", cutLabel, false, "", 0},
                                         {"no terminating zero", noEnd, false, "", 0},
                                         {"pointer without its second byte", cutPointer, false, "", 0}}) {
    const auto n = zr::dnsReadName(c.b, 0, 0);
    EXPECT_EQ(n.ok, c.ok) << c.what;
    EXPECT_EQ(n.name, c.name) << c.what;
    if (c.ok) {
      EXPECT_EQ(n.next, c.next) << c.what;
    }
  }
  // A chain of 8 pointers fails, 7 still resolve.
  for (const int hops : {7, 8}) {
    Bytes chain;
    // Pointer i lies at offset 2i and leads to 2i + 2, the next pointer; the last one leads to the
    // label x. With 7 hops that label starts at offset 14.
    for (int i = 0; i < hops; ++i) chain.insert(chain.end(), {0xC0, static_cast<std::uint8_t>(2 * i + 2)});
    chain.insert(chain.end(), {1, 'x', 0});
    EXPECT_EQ(zr::dnsReadName(chain, 0, 0).ok, hops < 8) << hops << " hops";
  }
  // Names up to 255 bytes; one more fails, whether spelt out or reached through a pointer.
  for (const std::size_t total : {std::size_t{255}, std::size_t{256}}) {
    std::string dotted;
    while (dotted.size() + 64 < total) dotted += std::string(63, 'a') + ".";
    dotted += std::string(total - dotted.size(), 'b');
    Dns plain(kResponse, 1, 0);
    plain.name(dotted);
    const auto n = zr::dnsReadName(plain.m, 0, 12);
    EXPECT_EQ(n.ok, total == 255) << total;
    Bytes prefixed = plain.m;
    // Reading starts at the appended label c, whose pointer leads back to the long name at offset
    // 12. With 255 that name resolves by itself, so the failure comes from the sum: "c." adds 2
    // and makes 257.
    prefixed.insert(prefixed.end(), {1, 'c', 0xC0, 12});
    EXPECT_FALSE(zr::dnsReadName(prefixed, 0, plain.m.size()).ok) << "label + pointer past 255";
  }
}

TEST(DNSAnswers, EveryTruncationStaysInsideThePacket) {
  // Each prefix in a buffer of its own size, so that a read past it is a heap overflow
  // the sanitizers report.
  const Bytes full = overTCP(Dns(kResponse, 1, 3).question("cut.test").record(1, {1, 1, 1, 1}).record(5, {3, 'x', 'y', 'z', 0}).record(1, {2, 2, 2, 2}).m);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    const auto a = zr::dnsAnswerARecords(cut);
    EXPECT_LE(a.addresses.size(), 2u) << n;
  }
  EXPECT_EQ(zr::dnsAnswerARecords(full).addresses.size(), 2u);
}

TEST(DNSAnswers, DirectRoutingAnswer) {
  auto policy = policyWith({"lab.test"});
  zr::PrepareMatchers(policy);
  auto a = zr::DNSAnswerForDirectRouting(policy, overUDP(twoAAndAAAA()));
  EXPECT_EQ(a.name, "Direct.Lab.Test");
  EXPECT_TRUE(a.direct) << "the name is lower-cased for matching";
  EXPECT_EQ(a.addresses.size(), 2u);

  // Addresses come back even when the name is not direct, so a caller has to look at the direct
  // flag, not at whether there are addresses.
  a = zr::DNSAnswerForDirectRouting(policy, overUDP(Dns(kResponse, 1, 1).question("other.test").record(1, {4, 3, 2, 1}).m));
  EXPECT_FALSE(a.direct);
  EXPECT_EQ(a.addresses, std::vector<std::string>{"4.3.2.1"});

  a = zr::DNSAnswerForDirectRouting(policy, overUDP(Dns(kResponse, 1, 1).question("x.lab.test").record(28, Bytes(16, 1)).m));
  EXPECT_TRUE(a.name.empty() && !a.direct && a.addresses.empty()) << "no A record: no answer";
}

}  // namespace
