// tests/bbr/startup_test.cpp
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bbr/bbr_sender.h"
#include "link_sim.h"

namespace {

using bbr::kMillisecond;
using bbr::kSecond;
using bbr::TimeNs;

struct Link {
  std::uint64_t rateBps;
  TimeNs rtt;
  std::string name() const {
    return std::to_string(rateBps / 1'000'000) + " Mbit/s, " + std::to_string(rtt / kMillisecond) +
           " ms";
  }
};

const std::vector<Link> kLinks = {
    {10'000'000, 50 * kMillisecond},
    {100'000'000, 50 * kMillisecond},
    {50'000'000, 200 * kMillisecond},
};

struct Connection {
  explicit Connection(bbrtest::LinkConfig config, std::uint64_t seed = 1)
      : sender(clock, 1280, 32 * 1280, 20000 * 1280, "", {.debug = false, .cycleSeed = seed}),
        sim(config, clock, sender) {}
  bbrtest::FakeClock clock;
  bbr::BbrSender sender;
  bbrtest::LinkSim sim;
};

// STARTUP's gain of 2.885 doubles the delivery rate each round, so the estimate reaches
// the bottleneck within log_2.885(BDP / initial window) rounds plus a few for the first
// samples, and never reads far above it.
TEST(Startup, ReachesTheBottleneckWithinTheExpectedRounds) {
  for (const Link& link : kLinks) {
    Connection c({.rateBps = link.rateBps, .baseRtt = link.rtt});
    const double bdp = static_cast<double>(c.sim.bdpBytes());
    const auto expectedRounds = static_cast<std::uint64_t>(
        std::ceil(std::log(std::max(1.0, bdp / (32 * 1280))) / std::log(2.885)) + 3);
    std::uint64_t reachedAt = 0;
    bbr::Bandwidth highest = 0;
    c.sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      const bbr::Bandwidth bw = c.sender.bandwidthEstimate();
      highest = std::max(highest, bw);
      if (reachedAt == 0 && static_cast<double>(bw) >= 0.9 * static_cast<double>(link.rateBps)) {
        reachedAt = c.sender.roundTripCount();
      }
    };
    c.sim.runUntil(c.clock.now + 10 * kSecond, [&] { return c.sender.isAtFullBandwidth(); });
    ASSERT_TRUE(c.sender.isAtFullBandwidth()) << link.name();
    EXPECT_GT(reachedAt, 0u) << link.name();
    EXPECT_LE(reachedAt, expectedRounds) << link.name();
    EXPECT_LE(static_cast<double>(highest), 1.1 * static_cast<double>(link.rateBps)) << link.name();
    EXPECT_EQ(c.sender.roundsWithoutBandwidthGain(), 3u) << link.name() << ": three flat rounds";
  }
}

// STARTUP fills the bottleneck's buffer with about 1.9 BDP of queue; DRAIN paces below the
// link until the in-flight is down to the BDP, so PROBE_BW begins with the queue gone.
TEST(Startup, DrainEmptiesTheQueueBeforeProbeBw) {
  for (const Link& link : kLinks) {
    Connection c({.rateBps = link.rateBps, .baseRtt = link.rtt});
    const std::int64_t bdp = c.sim.bdpBytes();
    std::int64_t peakQueue = 0;
    c.sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      peakQueue = std::max(peakQueue, c.sim.backlogBytes());
    };
    c.sim.runUntil(c.clock.now + 10 * kSecond,
                   [&] { return c.sender.mode() == bbr::BbrMode::PROBE_BW; });
    ASSERT_EQ(c.sender.mode(), bbr::BbrMode::PROBE_BW) << link.name();
    EXPECT_GT(peakQueue, bdp / 2) << link.name() << ": STARTUP did build a queue";
    EXPECT_LE(c.sim.backlogBytes(), bdp / 10 + 2 * 1280) << link.name();
    EXPECT_LE(c.sim.bytesInFlight(), bdp + bdp / 10 + 2 * 1280) << link.name();
  }
}

// STARTUP lasts while the bandwidth grows by 25 % over the last value it recorded. The
// bottleneck here speeds up by a fixed factor at every round start once the estimate has
// caught up with it: at 5 % a round three rounds stay below the mark (1.16 after three) and
// STARTUP ends; at 30 % it keeps going.
TEST(Startup, GrowthBelowTwentyFivePercentARoundEndsIt) {
  struct Case { double growth; bool ends; };
  for (const Case& c : std::vector<Case>{{1.05, true}, {1.3, false}}) {
    Connection conn({.rateBps = 10'000'000, .baseRtt = 50 * kMillisecond});
    auto& sender = conn.sender;
    double rate = 10'000'000;
    std::uint64_t round = 0;
    int raises = 0;
    conn.sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      if (sender.roundTripCount() == round) return;
      round = sender.roundTripCount();
      if (raises == 0 && static_cast<double>(sender.bandwidthEstimate()) < 0.9 * rate) return;
      rate *= c.growth;
      conn.sim.setLinkRate(static_cast<std::uint64_t>(rate));
      ++raises;
    };
    conn.sim.runUntil(conn.clock.now + 20 * kSecond,
                      [&] { return sender.isAtFullBandwidth() || raises == 8; });
    EXPECT_EQ(sender.isAtFullBandwidth(), c.ends) << c.growth << " after " << raises << " raises";
    if (c.ends) {
      EXPECT_LE(raises, 5) << c.growth;
      EXPECT_EQ(sender.roundsWithoutBandwidthGain(), 3u) << c.growth;
    }
  }
}

// When a round starts with the estimate at the link rate (so no later round can show 25 %
// growth) the test drops every other packet sent from then on. Those packets are acked in
// the next round, whose loss events the check after it counts: with at least 8 of them,
// coming to more than 2 % of the in-flight, STARTUP ends there, at its second flat round
// instead of the third.
TEST(Startup, LossExitNeedsEightLossEventsAboveTwoPercent) {
  struct Case {
    Link link;
    int drops;
    bool lossExit;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {{10'000'000, 50 * kMillisecond}, 8, true, "8 events, 10 KB of some 80 KB in flight"},
           {{10'000'000, 50 * kMillisecond}, 7, false, "7 loss events are not enough"},
           {{100'000'000, 100 * kMillisecond}, 8, false, "8 events but under 2 % of ~2.5 MB"},
           {{100'000'000, 100 * kMillisecond}, 80, true, "80 events, over 2 %"},
       }) {
    Connection conn({.rateBps = c.link.rateBps, .baseRtt = c.link.rtt});
    auto& sender = conn.sender;
    std::int64_t firstDrop = -1;
    std::uint64_t round = 0;
    conn.sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      const bool roundStart = sender.roundTripCount() != round;
      round = sender.roundTripCount();
      if (firstDrop < 0 && roundStart && sender.roundsWithoutBandwidthGain() == 0 &&
          static_cast<double>(sender.bandwidthEstimate()) >= 0.9 * static_cast<double>(c.link.rateBps)) {
        // The first ack of these packets starts the next round, and losses reported with
        // it would count for the round before: keep the first one.
        firstDrop = conn.sim.sentPackets() + 1;
      }
    };
    conn.sim.drop = [&](std::int64_t pn) {
      return firstDrop >= 0 && pn >= firstDrop && pn < firstDrop + 2 * c.drops &&
             (pn - firstDrop) % 2 == 0;
    };
    conn.sim.runUntil(conn.clock.now + 20 * kSecond, [&] { return sender.isAtFullBandwidth(); });
    ASSERT_TRUE(sender.isAtFullBandwidth()) << c.why;
    ASSERT_GE(firstDrop, 0) << c.why;
    EXPECT_EQ(conn.sim.droppedPackets(), c.drops) << c.why;
    EXPECT_EQ(sender.roundsWithoutBandwidthGain(), c.lossExit ? 2u : 3u) << c.why;
  }
}

}  // namespace
