// The DNS-learned direct routes: the installer's order and draining, and what the inbound
// pump's learner asks for as answers for direct and other names come back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client/direct_routes.h"
#include "client/provider_rules.h"
#include "support/packets.h"
#include "zr/routing_policy.h"
#include "zr/session_cipher.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Records the operations; the first one can be held until the test lets it go.
class RecordedRoutes {
 public:
  // With holdFirst, the first operation blocks its thread inside record() until release(), so a
  // test can fill the queue behind a busy worker.
  explicit RecordedRoutes(bool holdFirst = false) : hold_(holdFirst) {}
  // Both functions capture this, so the recorder must outlive the installer or learner that uses
  // them. Additions are logged as "+address" and removals as "-address".
  client::LearnedRouteOps ops() {
    return {[this](std::string_view a) { return record("+" + std::string(a)); },
            [this](std::string_view a) { return record("-" + std::string(a)); }};
  }
  // held_ is never cleared, so once an operation has been held this returns at once, even after
  // release().
  void waitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    {
      // Changing hold_ under the mutex keeps a waiter from missing the wake-up between its check
      // and its sleep.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Counts operations that have started: a held one is already in the log.
  void waitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return log_.size() >= n; });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // The entry is logged before the hold, and the wait gives up the mutex, so log() and release()
  // still work while an operation is held.
  common::Status record(std::string op) {
    std::unique_lock lock(mu_);
    log_.push_back(std::move(op));
    cv_.notify_all();
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    return common::Error("route refused");  // failures are ignored
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_, held_ = false;
  std::vector<std::string> log_;
};

TEST(DirectRouteInstaller, AppliesInOrderAndOnStopRemovesButNeverAdds) {
  RecordedRoutes routes(true);
  auto installer = client::startDirectRouteInstaller(routes.ops());
  ASSERT_TRUE(installer->offer({"1.1.1.1", true}));
  routes.waitHeld();  // the worker is inside the first addition
  ASSERT_TRUE(installer->offer({"2.2.2.2", true}));
  ASSERT_TRUE(installer->offer({"3.3.3.3", false}));
  ASSERT_TRUE(installer->offer({"4.4.4.4", true}));
  ASSERT_TRUE(installer->offer({"5.5.5.5", false}));
  installer->requestStop();
  EXPECT_FALSE(installer->offer({"6.6.6.6", false})) << "a stopped installer takes nothing";
  // The release has to come before close(), which waits for the worker to drain the queue; the log
  // is compared right after it.
  routes.release();
  installer->close();
  EXPECT_EQ(routes.log(), (std::vector<std::string>{"+1.1.1.1", "-3.3.3.3", "-5.5.5.5"}));
}

TEST(DirectRouteInstaller, TheQueueHoldsSixtyFourAndNeverBlocksTheCaller) {
  RecordedRoutes routes(true);
  auto installer = client::startDirectRouteInstaller(routes.ops());
  ASSERT_TRUE(installer->offer({"10.0.0.0", true}));
  // The first request must have left the queue before the count starts, or it would take one of
  // the 64 places.
  routes.waitHeld();
  int accepted = 0;
  // Of the 70 offers 64 fit and 6 are refused. An offer that waited for room would hang here,
  // since the worker is held until later.
  for (int i = 1; i <= 70; ++i) accepted += installer->offer({"10.0.0." + std::to_string(i), true});
  EXPECT_EQ(accepted, 64);
  routes.release();
  installer->close();
}

constexpr std::uint8_t kResolver[4] = {10, 77, 0, 1};
constexpr std::uint8_t kClient[4] = {10, 77, 0, 2};

// A UDP DNS response for name with the given A records.
Bytes answer(const std::string& name, const std::vector<std::array<std::uint8_t, 4>>& addrs) {
  // DNS header: ID 1, flags 0x8180 for a successful response, one question. Byte 7 is the low byte
  // of the answer count, so addrs may hold at most 255 entries.
  Bytes m = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  m[7] = static_cast<std::uint8_t>(addrs.size());
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The zero byte ends the name; type A and class IN follow.
  m.insert(m.end(), {0, 0, 1, 0, 1});
  for (const auto& a : addrs) {
    // 0xC00C is a compression pointer to offset 12, where the question's name starts right after
    // the header. Then come type A, class IN, a TTL of 30 seconds and a data length of 4.
    m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4});
    m.insert(m.end(), a.begin(), a.end());
  }
  return testpackets::udp(kResolver, kClient, 53, 41000, m);
}

zr::RoutingPolicy directPolicy() {
  zr::RoutingPolicy p;
  p.DirectDomains = {"direct.test"};
  // The matchers are built from the domain lists, so this has to follow every change to them.
  zr::PrepareMatchers(p);
  return p;
}

TEST(DirectRouteLearner, DirectAnswersAddRoutesAndTheTunnelWinsASharedAddress) {
  const auto policy = directPolicy();
  RecordedRoutes routes;
  {
    client::DirectRouteLearner learner(policy, std::nullopt, routes.ops());
    learner.inspect(answer("www.direct.test", {{{198, 51, 100, 7}}, {{198, 51, 100, 8}}}));
    learner.inspect(answer("cdn.direct.test", {{{198, 51, 100, 7}}}));  // already learned
    // Both additions must have reached the log before the learner finishes, because a stopped
    // installer drops the additions still in its queue.
    routes.waitCount(2);
    learner.inspect(answer("shared.example", {{{198, 51, 100, 8}}, {{192, 0, 2, 9}}}));
    learner.inspect(answer("www.direct.test", {{{198, 51, 100, 8}}, {{192, 0, 2, 9}}}));  // declined now
    EXPECT_TRUE(learner.learned("198.51.100.7"));
    EXPECT_FALSE(learner.learned("198.51.100.8"));
    EXPECT_TRUE(learner.declined("198.51.100.8") && learner.declined("192.0.2.9"));
    learner.finish();
  }
  EXPECT_EQ(routes.log(), (std::vector<std::string>{"+198.51.100.7", "+198.51.100.8", "-198.51.100.8",
                                                    "-198.51.100.7"}))
      << "the pump's end removes what is still learned";
}

TEST(DirectRouteLearner, AFullQueueIsRetriedByTheNextAnswer) {
  const auto policy = directPolicy();
  RecordedRoutes routes(true);
  client::DirectRouteLearner learner(policy, std::nullopt, routes.ops());
  learner.inspect(answer("a.direct.test", {{{10, 1, 0, 0}}}));
  routes.waitHeld();
  for (int i = 1; i <= 64; ++i) {
    learner.inspect(answer("a.direct.test", {{{10, 1, 0, static_cast<std::uint8_t>(i)}}}));
  }
  learner.inspect(answer("late.direct.test", {{{10, 2, 0, 1}}}));
  EXPECT_FALSE(learner.learned("10.2.0.1")) << "the queue was full";
  routes.release();
  // Once the queue drains the same answer gets its route.
  for (int tries = 0; !learner.learned("10.2.0.1"); ++tries) {
    ASSERT_LT(tries, 100000) << "the installer never took the retry";
    // A refused address must not count as learned, or this repeat would be skipped as already
    // known and the route would never be added.
    learner.inspect(answer("late.direct.test", {{{10, 2, 0, 1}}}));
  }
  // Waiting before finish() matters, since an addition still queued at the stop would be dropped.
  routes.waitCount(66);  // the first, the 64 queued and the retry
  learner.finish();
  const auto log = routes.log();
  // One addition and one removal, however many times the answer was repeated: refused attempts
  // leave no operation behind.
  EXPECT_EQ(std::count(log.begin(), log.end(), "+10.2.0.1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "-10.2.0.1"), 1);
}

TEST(DirectRouteLearner, AHookIsCalledInsteadOfRoutes) {
  const auto policy = directPolicy();
  RecordedRoutes routes;
  std::vector<std::string> hooked;
  {
    client::DirectRouteLearner learner(
        policy, client::DirectRouteHook([&](std::string_view a) { hooked.emplace_back(a); }), routes.ops());
    learner.inspect(answer("direct.test", {{{203, 0, 113, 5}}}));
    learner.inspect(answer("direct.test", {{{203, 0, 113, 5}}}));
    // The same address under a name that is not direct neither calls the hook again nor causes a
    // removal.
    learner.inspect(answer("other.test", {{{203, 0, 113, 5}}}));
  }
  EXPECT_EQ(hooked, std::vector<std::string>{"203.0.113.5"});
  EXPECT_TRUE(routes.log().empty()) << "no route is ever added or removed with a hook";
}

TEST(DirectRouteLearner, AFloodOfAddressesIsBounded) {
  const auto policy = directPolicy();
  RecordedRoutes routes;
  client::DirectRouteLearner learner(policy, std::nullopt, routes.ops());
  std::size_t learned = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::array<std::uint8_t, 4> a{10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    // One answer at a time, so that the queue never fills.
    learner.inspect(answer("flood.direct.test", {a}));
    const std::string text = "10.9." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF);
    // Repeats the answer until the queue has room for it. The second condition ends the loop at
    // the cap, past which an address is never learned and waiting would not end.
    while (!learner.learned(text) && learned < client::DirectRouteLearner::kMaxLearned) {
      learner.inspect(answer("flood.direct.test", {a}));
    }
    learned += learner.learned(text);
  }
  EXPECT_EQ(learned, client::DirectRouteLearner::kMaxLearned);
  learner.finish();
}

TEST(ProviderRules, SwitchedOffTheyAreStrippedAndCounted) {
  zr::RoutingPolicy p;
  p.Version = 3;
  p.DomainStrategy = "AsIs";
  p.DNSServers = {"10.77.0.1"};
  p.DirectDomains = {"a.test", "b.test"};
  // The entry with the trailing space is the same address as the first, so this list gives two
  // distinct routes.
  p.DirectIPs = {"1.1.1.1", "2.2.2.0/24", "1.1.1.1 "};
  p.ProxyDomains = {"p.test"};
  p.Rules = {{"field", {"c.test", "d.test", "e.test"}, {"3.3.3.3", "4.4.4.4", "2.2.2.0/24"}, "", " Direct "},
             {"field", {"blocked.test"}, {"5.5.5.5"}, "", "block"}};
  zr::PrepareMatchers(p);

  struct Case {
    bool server, core, tcp, stripped;
  };
  // Any one of the three switches being off is enough to strip the rules.
  for (const auto& c : std::vector<Case>{{true, true, true, false},
                                         {true, false, true, true},
                                         {true, true, false, true},
                                         {false, true, true, true}}) {
    // Never run: the toggle does its work within the call.
    boost::asio::io_context io;
    auto aead = zr::newSessionAEAD("chacha20-poly1305", common::Bytes(32, 1));
    ASSERT_TRUE(aead);
    auto session = zr::Session::create(zr::Strand(boost::asio::any_io_executor(io.get_executor())), 7, std::move(*aead));
    // Each case gets its own copy, because the toggle edits the session's policy in place and p is
    // needed unchanged for the comparisons.
    session->Routing = p;
    client::Options o;
    o.UseServerRouting = c.server;
    o.ClientDirectCoreEnabled = c.core;
    o.ClientDirectTCPEnabled = c.tcp;
    std::vector<std::string> lines;
    client::applyProviderRulesToggle(session.get(), [&](std::string_view l) { lines.emplace_back(l); }, o);
    if (!c.stripped) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(zr::DirectIPRoutes(session->Routing).size(), 4u);
      // c.test comes from the rule list rather than DirectDomains, and a subdomain of it matches
      // too.
      EXPECT_TRUE(zr::MatchesDirectDomain(session->Routing, "x.c.test"));
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Правила провайдера выключены: прямой выход не применяется (доменов 5, адресов 4) — весь трафик в "
              "туннель");
    const auto& r = session->Routing;
    EXPECT_TRUE(zr::DirectIPRoutes(r).empty());
    EXPECT_FALSE(zr::MatchesDirectDomain(r, "a.test")) << "the stripped policy's matchers were rebuilt";
    EXPECT_FALSE(zr::MatchesDirectDomain(r, "c.test"));
    EXPECT_EQ(r.Version, 3);
    EXPECT_EQ(r.DomainStrategy, "AsIs");
    EXPECT_EQ(r.DNSServers, p.DNSServers) << "the adapter keeps the provider's resolvers";
    EXPECT_TRUE(r.ProxyDomains.empty());
    // The direct rule is gone and the blocking one stays: stripping takes away ways around the
    // tunnel, not blocks.
    ASSERT_EQ(r.Rules.size(), 1u);
    EXPECT_EQ(r.Rules[0].OutboundTag, "block");
  }
  client::applyProviderRulesToggle(nullptr, {}, client::Options{});  // no session: nothing
}

}  // namespace
