// tests/bbr/probe_test.cpp
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "bbr/bbr_sender.h"
#include "link_sim.h"

namespace {

using bbr::BbrMode;
using bbr::kMillisecond;
using bbr::kSecond;
using bbr::TimeNs;

struct Connection {
  explicit Connection(bbrtest::LinkConfig config, std::uint64_t seed = 1)
      : sender(clock, 1280, 32 * 1280, 20000 * 1280, "", {.debug = false, .cycleSeed = seed}),
        sim(config, clock, sender) {}
  bbrtest::FakeClock clock;
  bbr::BbrSender sender;
  bbrtest::LinkSim sim;
};

TEST(ProbeBw, NeverStartsInTheDrainPhaseAndCyclesInOrder) {
  std::set<int> firstOffsets;
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    Connection c({}, seed);
    c.sim.runUntil(c.clock.now + 10 * kSecond, [&] { return c.sender.mode() == BbrMode::PROBE_BW; });
    ASSERT_EQ(c.sender.mode(), BbrMode::PROBE_BW) << "seed " << seed;
    EXPECT_NE(c.sender.cycleOffset(), 1) << "seed " << seed;
    EXPECT_NE(c.sender.pacingGain(), 0.75) << "seed " << seed;
    EXPECT_EQ(c.sender.pacingGain(), bbr::BbrSender::kPacingGain[c.sender.cycleOffset()]);
    firstOffsets.insert(c.sender.cycleOffset());
  }
  EXPECT_EQ(firstOffsets, (std::set<int>{0, 2, 3, 4, 5, 6, 7})) << "every other phase occurs";

  // Once in PROBE_BW the phases follow one another, 0.75 included.
  Connection c({}, 5);
  c.sim.runUntil(c.clock.now + 10 * kSecond, [&] { return c.sender.mode() == BbrMode::PROBE_BW; });
  int offset = c.sender.cycleOffset();
  int changes = 0;
  bool sawDrainPhase = false;
  c.sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
    if (c.sender.mode() != BbrMode::PROBE_BW || c.sender.cycleOffset() == offset) return;
    EXPECT_EQ(c.sender.cycleOffset(), (offset + 1) % 8) << "at change " << changes;
    offset = c.sender.cycleOffset();
    sawDrainPhase = sawDrainPhase || c.sender.pacingGain() == 0.75;
    ++changes;
  };
  c.sim.runUntil(c.clock.now + 3 * kSecond);
  EXPECT_GE(changes, 16);
  EXPECT_TRUE(sawDrainPhase);
}

// The conservative profile drains to the target: when the 0.75 phase runs out of time with
// the in-flight still above the estimated BDP, the low gain stays into the next phase.
TEST(ProbeBw, ConservativeProfileHoldsTheLowGainUntilTheBdp) {
  struct Case { std::string profile; bool holds; };
  for (const Case& c : std::vector<Case>{{"standard", false}, {"conservative", true}}) {
    bbrtest::FakeClock clock;
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, c.profile,
                          {.debug = false, .cycleSeed = 1});
    bbrtest::LinkSim sim({.bufferBytes = 20'000, .lossRate = 0.01}, clock, sender);
    int held = 0;
    sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      if (sender.mode() != BbrMode::PROBE_BW || sender.pacingGain() >= 1 ||
          sender.cycleOffset() == 1) {
        return;
      }
      ++held;
      const std::int64_t bdp = std::max<std::int64_t>(
          bbr::bytesPerPeriod(sender.bandwidthEstimate(), sender.minRtt()), 4 * 1280);
      EXPECT_GT(sender.bytesInFlight(), bdp) << c.profile;
    };
    sim.runUntil(clock.now + 8 * kSecond);
    EXPECT_EQ(held > 0, c.holds) << c.profile << ": " << held << " events";
  }
}

// Ten seconds without a lower RTT sample send the connection to PROBE_RTT: four
// datagrams in flight whatever recovery says, 200 ms counted from when the in-flight got
// down there, and at least one round (which takes longer than 200 ms at 300 ms RTT).
TEST(ProbeRtt, MinimumWindowRegardlessOfRecoveryThenExitAfter200MsAndARound) {
  struct Case { TimeNs rtt; double loss; };
  for (const Case& c : std::vector<Case>{{50 * kMillisecond, 0.02}, {300 * kMillisecond, 0.01}}) {
    Connection conn({.baseRtt = c.rtt, .bufferBytes = 200'000, .lossRate = c.loss});
    auto& sender = conn.sender;
    bool entered = false, exited = false, sawRecovery = false;
    TimeNs timerStart = 0, exitTime = 0, lastProbeRttEvent = 0;
    std::uint64_t roundAtTimer = 0, roundAtLastProbeRttEvent = 0;
    std::int64_t largestWindow = 0;
    conn.sim.onEvent = [&](const bbrtest::LinkSim::Event& e) {
      if (exited) return;
      if (sender.mode() == BbrMode::PROBE_RTT) {
        entered = true;
        largestWindow = std::max(largestWindow, sender.GetCongestionWindow());
        sawRecovery = sawRecovery || sender.InRecovery();
        if (timerStart == 0 && sender.exitProbeRttAt() != 0) {
          timerStart = sender.exitProbeRttAt() - 200 * kMillisecond;
          roundAtTimer = sender.roundTripCount();
          EXPECT_EQ(timerStart, e.time);
          EXPECT_LT(sender.bytesInFlight(), 4 * 1280 + 1452);
        }
        lastProbeRttEvent = e.time;
        roundAtLastProbeRttEvent = sender.roundTripCount();
      } else if (entered) {
        exited = true;
        exitTime = e.time;
        EXPECT_EQ(sender.mode(), BbrMode::PROBE_BW);
        EXPECT_EQ(sender.minRttTimestamp(), e.time);
        // Both conditions hold now, and did not both hold at the event before.
        EXPECT_GE(exitTime, timerStart + 200 * kMillisecond);
        EXPECT_GT(sender.roundTripCount(), roundAtTimer);
        EXPECT_TRUE(lastProbeRttEvent < timerStart + 200 * kMillisecond ||
                    roundAtLastProbeRttEvent == roundAtTimer);
      }
    };
    conn.sim.runUntil(conn.clock.now + 20 * kSecond, [&] { return exited; });
    ASSERT_TRUE(exited) << "rtt " << c.rtt;
    EXPECT_EQ(largestWindow, 4 * 1280) << "rtt " << c.rtt;
    EXPECT_TRUE(sawRecovery) << "rtt " << c.rtt << ": the case needs recovery during PROBE_RTT";
    EXPECT_GT(timerStart, 0) << "rtt " << c.rtt;
    EXPECT_LT(exitTime, timerStart + 200 * kMillisecond + 3 * c.rtt) << "rtt " << c.rtt;
  }
}

// A flow of one packet per 50 ms over a 500 ms path, sending only when the window allows:
// PROBE_RTT's 200 ms end while the round that began before the timer is still running, and
// the exit waits for the next round to start.
TEST(ProbeRtt, WaitsForARoundWhenTheTimerRunsOutFirst) {
  bbrtest::FakeClock clock;
  bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, "", {.debug = false});
  struct InFlight { std::int64_t pn; TimeNs ackAt; };
  std::deque<InFlight> flight;
  std::int64_t pn = 0, inFlight = 0;
  std::uint64_t round = 0, roundAtTimer = 0;
  TimeNs exitAt = 0, exitTime = 0;
  bool sawTimerRunOut = false;
  const TimeNs rtt = 500 * kMillisecond;
  for (TimeNs t = kSecond; t < 20 * kSecond && exitTime == 0; t += 50 * kMillisecond) {
    while (!flight.empty() && flight.front().ackAt <= t && exitTime == 0) {
      const bbr::AckedPacket a{flight.front().pn, 1280, 0};
      flight.pop_front();
      const BbrMode before = sender.mode();
      sender.OnCongestionEventEx(inFlight, t, std::span(&a, 1), {});
      inFlight -= 1280;
      const bool roundStart = sender.roundTripCount() != round;
      round = sender.roundTripCount();
      if (sender.mode() == BbrMode::PROBE_RTT) {
        EXPECT_EQ(sender.GetCongestionWindow(), 4 * 1280);
        if (exitAt == 0 && sender.exitProbeRttAt() != 0) {
          exitAt = sender.exitProbeRttAt();
          roundAtTimer = round;
          EXPECT_EQ(exitAt, t + 200 * kMillisecond);
        } else if (exitAt != 0 && t >= exitAt) {
          EXPECT_FALSE(roundStart) << "a round had started: PROBE_RTT should have ended";
          sawTimerRunOut = true;
        }
      } else if (before == BbrMode::PROBE_RTT) {
        exitTime = t;
        EXPECT_TRUE(roundStart);
        EXPECT_GT(round, roundAtTimer);
        EXPECT_GE(t, exitAt);
        EXPECT_EQ(sender.minRttTimestamp(), t);
      }
    }
    if (exitTime == 0 && sender.CanSend(inFlight)) {
      sender.OnPacketSent(t, inFlight, pn, 1280, true);
      flight.push_back({pn++, t + rtt});
      inFlight += 1280;
    }
  }
  ASSERT_NE(exitTime, 0);
  EXPECT_TRUE(sawTimerRunOut) << "the case needs events between the timer's end and the round";
}

// A sender with less to send than the path carries marks its samples application-limited,
// so they cannot pull the bandwidth estimate down; when the data comes back the estimate
// is still the link's.
TEST(ProbeBw, ApplicationLimitedSamplesKeepTheEstimate) {
  Connection c({});
  c.sim.runUntil(c.clock.now + 10 * kSecond, [&] { return c.sender.mode() == BbrMode::PROBE_BW; });
  ASSERT_GE(c.sender.bandwidthEstimate(), 9'000'000u);
  c.sim.setAppRate(2'000'000);
  c.sim.runUntil(c.clock.now + 3 * kSecond);
  EXPECT_GE(c.sender.bandwidthEstimate(), 9'000'000u);
  EXPECT_LE(c.sender.bandwidthEstimate(), 11'000'000u);
  EXPECT_GT(c.sender.roundTripCount(), 30u) << "longer than the 10-round filter window";
}

// At full bandwidth a loss starts recovery (CONSERVATION, its window the in-flight plus
// what was acked); it ends with the first ack of a packet sent after the last loss, when
// that event brings no loss of its own.
TEST(Recovery, LastsUntilAPacketSentAfterTheLossIsAcked) {
  Connection c({});
  c.sim.runUntil(c.clock.now + 10 * kSecond, [&] { return c.sender.mode() == BbrMode::PROBE_BW; });
  c.sim.runUntil(c.clock.now + kSecond);
  ASSERT_FALSE(c.sender.InRecovery());
  const std::int64_t target = c.sim.sentPackets() + 10;
  c.sim.drop = [&](std::int64_t pn) { return pn == target; };
  std::int64_t lastSentAtLoss = -1;
  bool ended = false;
  c.sim.onEvent = [&](const bbrtest::LinkSim::Event& e) {
    if (ended) return;
    if (!e.lost.empty()) {
      ASSERT_EQ(e.lost[0].PacketNumber, target);
      lastSentAtLoss = c.sim.sentPackets() - 1;
      EXPECT_EQ(c.sender.recoveryState(), bbr::BbrRecoveryState::CONSERVATION);
      EXPECT_EQ(c.sender.recoveryWindow(),
                std::max<std::int64_t>(c.sender.bytesInFlight() + 1280, 4 * 1280));
      EXPECT_EQ(c.sender.GetCongestionWindow(),
                std::min(c.sender.congestionWindow(), c.sender.recoveryWindow()));
      return;
    }
    if (lastSentAtLoss < 0) return;
    if (e.acked.back().PacketNumber <= lastSentAtLoss) {
      EXPECT_TRUE(c.sender.InRecovery()) << "ack of " << e.acked.back().PacketNumber;
    } else {
      EXPECT_FALSE(c.sender.InRecovery());
      ended = true;
    }
  };
  c.sim.runUntil(c.clock.now + 2 * kSecond, [&] { return ended; });
  EXPECT_TRUE(ended);
}

}  // namespace
