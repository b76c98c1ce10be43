// tests/bbr/sender_test.cpp
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bbr/bbr_sender.h"
#include "link_sim.h"

namespace {

using bbr::kMillisecond;
using bbr::TimeNs;

// Reports one constant as the minimum RTT. A zero is not handed to a sender: the test below
// attaches the provider only when the row gives an RTT.
class FixedRtt final : public bbr::RTTStatsProvider {
 public:
  explicit FixedRtt(TimeNs rtt) : rtt_(rtt) {}
  TimeNs MinRTT() const override { return rtt_; }

 private:
  TimeNs rtt_;
};

// The expected pacing rate is the high gain times the initial window over the RTT. With no stack
// RTT that RTT is 100 ms, so standard gives 3276800 × 2.885 = 9453568 bps; at 50 ms the base
// doubles to 6553600 and the rate to 18907136.
TEST(BbrSender, StartsInStartupWithTheProfileGainsAndInitialPacingRate) {
  struct Case {
    std::string profile;
    TimeNs stackRtt;
    double highGain, highCwndGain;
    bbr::Bandwidth pacingRate;
    const char* why;
  };
  // 32 × 1280 B over 100 ms is 409600 B/s = 3276800 bps.
  for (const Case& c : std::vector<Case>{
           {"", 0, 2.885, 2.0, 9'453'568, "empty name: standard"},
           {"standard", 0, 2.885, 2.0, 9'453'568, "standard"},
           {"turbo", 0, 2.885, 2.0, 9'453'568, "unknown name: standard values"},
           {"aggressive", 0, 3.0, 2.25, 9'830'400, "aggressive"},
           {"conservative", 0, 2.25, 1.75, 7'372'800, "conservative"},
           {"", 50 * kMillisecond, 2.885, 2.0, 18'907'136, "the stack's RTT when it has one"},
       }) {
    bbrtest::FakeClock clock;
    // Declared before the sender, which is given a pointer to it, so it is destroyed after the
    // sender.
    FixedRtt rtt(c.stackRtt);
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, c.profile, {.debug = false});
    if (c.stackRtt != 0) sender.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(sender.mode(), bbr::BbrMode::STARTUP) << c.why;
    EXPECT_TRUE(sender.InSlowStart()) << c.why;
    EXPECT_DOUBLE_EQ(sender.pacingGain(), c.highGain) << c.why;
    EXPECT_DOUBLE_EQ(sender.congestionWindowGain(), c.highCwndGain) << c.why;
    EXPECT_EQ(sender.PacingRate(), c.pacingRate) << c.why;
    EXPECT_EQ(sender.GetCongestionWindow(), 32 * 1280) << c.why;
    EXPECT_EQ(sender.minCongestionWindow(), 4 * 1280) << c.why;
    EXPECT_EQ(sender.recoveryWindow(), 20000 * 1280) << c.why;
    // The limit is exclusive: one byte below the window may still send, exactly a full window may
    // not.
    EXPECT_TRUE(sender.CanSend(32 * 1280 - 1)) << c.why;
    EXPECT_FALSE(sender.CanSend(32 * 1280)) << c.why;
  }
}

TEST(BbrSender, DatagramSizeRescalesTheWindows) {
  struct Case {
    int ackedPackets;  // acked before the change, growing the STARTUP window
    std::int64_t newSize;
    std::int64_t window;
    const char* why;
  };
  // Every row starts from a sender built for 1200-byte datagrams. In the grown row five acked
  // packets add 5 × 1200 to 32 × 1200, giving 44400 bytes, which is no longer the initial window
  // and so is not rescaled to 1280.
  for (const Case& c : std::vector<Case>{
           {0, 1280, 32 * 1280, "at the initial window: the new initial window"},
           {5, 1280, 37 * 1200, "grown window: kept, it lies between the new bounds"},
           {0, 1200, 32 * 1200, "same size: nothing changes"},
           {0, 1000, 32 * 1200, "a smaller size is refused"},
       }) {
    bbrtest::FakeClock clock;
    bbr::BbrSender sender(clock, 1200, 32 * 1200, 20000 * 1200, "", {.debug = false});
    TimeNs t = clock.now;
    for (int i = 0; i < c.ackedPackets; ++i) {
      // Each packet is acked 10 ms after it is sent and before the next one goes out, so there is
      // one packet outstanding at a time.
      sender.OnPacketSent(t, 0, i, 1200, true);
      t += 10 * kMillisecond;
      const bbr::AckedPacket a{i, 1200, 0};
      sender.OnCongestionEventEx(1200, t, std::span(&a, 1), {});
    }
    sender.SetMaxDatagramSize(c.newSize);
    // A refused smaller size leaves 1200 in force, so the 1000 row expects every bound to be a
    // multiple of 1200.
    const std::int64_t size = std::max<std::int64_t>(c.newSize, 1200);
    EXPECT_EQ(sender.congestionWindow(), c.window) << c.why;
    EXPECT_EQ(sender.maxDatagramSize(), size) << c.why;
    EXPECT_EQ(sender.initialCongestionWindow(), 32 * size) << c.why;
    EXPECT_EQ(sender.maxCongestionWindow(), 20000 * size) << c.why;
    EXPECT_EQ(sender.minCongestionWindow(), 4 * size) << c.why;
    // This holds in every row, even those that stay at 1200, because the sender's constructor size
    // does not show in the pacer. The 1452 case in the next test is where a resize becomes visible
    // there.
    EXPECT_EQ(sender.pacer().MaxDatagramSize(), 1280) << c.why << ": the pacer starts at 1280";
  }
}

TEST(BbrSender, WindowAtTheOldMinimumBecomesTheNewMinimum) {
  // A sender whose window starts at its minimum: 4 datagrams.
  bbrtest::FakeClock clock;
  // Initial and minimum window are both 4800 bytes here. The resize must lift the window to 5808,
  // since keeping 4800 would leave it under the new minimum.
  bbr::BbrSender sender(clock, 1200, 4 * 1200, 100 * 1200, "", {.debug = false});
  sender.SetMaxDatagramSize(1452);
  EXPECT_EQ(sender.congestionWindow(), 4 * 1452);
  EXPECT_EQ(sender.maxCongestionWindow(), 100 * 1452);
  // 120000 bytes lies between the new minimum of 5808 and the new maximum of 145200, so the
  // recovery window is not scaled along with the maximum.
  EXPECT_EQ(sender.recoveryWindow(), 100 * 1200) << "inside the new bounds: kept";
  EXPECT_EQ(sender.pacer().MaxDatagramSize(), 1452);
}

// Everything a profile sets shows in one connection: the DRAIN gain, the PROBE_BW window
// gain and the number of rounds without growth that end STARTUP.
TEST(BbrSender, ProfilesSetTheDrainProbeAndStartupValues) {
  struct Case {
    std::string profile;
    double drainGain, probeBwCwndGain;
    std::uint64_t startupRounds;
  };
  // The drain gain is the reciprocal of the STARTUP gain, about 0.347 for standard. Aggressive is
  // the row whose PROBE_BW window gain, 2.5, differs from its STARTUP one, 2.25, so it shows that
  // the two are set separately.
  for (const Case& c : std::vector<Case>{
           {"standard", 1 / 2.885, 2.0, 3},
           {"aggressive", 1 / 3.0, 2.5, 4},
           {"conservative", 1 / 2.25, 1.75, 2},
           {"fast", 1 / 2.885, 2.0, 3},
       }) {
    bbrtest::FakeClock clock;
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, c.profile,
                          {.debug = false, .cycleSeed = 7});
    bbrtest::LinkSim sim({}, clock, sender);
    double drainGain = 0;
    std::uint64_t roundsAtExit = 0;
    sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      // Zero marks DRAIN as not seen yet, so both values come from the first event in that mode.
      // Later events in DRAIN must not overwrite the round count that ended STARTUP.
      if (sender.mode() == bbr::BbrMode::DRAIN && drainGain == 0) {
        drainGain = sender.pacingGain();
        roundsAtExit = sender.roundsWithoutBandwidthGain();
      }
    };
    sim.runUntil(clock.now + 10 * bbr::kSecond,
                 [&] { return sender.mode() == bbr::BbrMode::PROBE_BW; });
    // The window gain below is the PROBE_BW one only if the run stopped for the mode and not for
    // the 10 s limit, hence the fatal check.
    ASSERT_EQ(sender.mode(), bbr::BbrMode::PROBE_BW) << c.profile;
    EXPECT_DOUBLE_EQ(drainGain, c.drainGain) << c.profile;
    EXPECT_EQ(roundsAtExit, c.startupRounds) << c.profile;
    EXPECT_DOUBLE_EQ(sender.congestionWindowGain(), c.probeBwCwndGain) << c.profile;
  }
}

// The same connection under "standard" and under a name the sender does not know
// produces the same decisions at every event.
TEST(BbrSender, UnknownProfileBehavesAsStandard) {
  // Builds a fresh clock, sender and link on each call, so the profile name is the one thing that
  // differs between runs. Comparing trails works only while the simulator repeats its losses
  // exactly.
  auto run = [](const std::string& profile) {
    bbrtest::FakeClock clock;
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, profile,
                          {.debug = false, .cycleSeed = 3});
    // The limited buffer and random loss bring the sender's reaction to lost packets into the
    // comparison, beyond plain growth.
    bbrtest::LinkSim sim({.bufferBytes = 100'000, .lossRate = 0.005}, clock, sender);
    // Three numbers per event, in a flat list: mode, window, pacing rate. Equal vectors therefore
    // also mean the same number of events.
    std::vector<std::int64_t> trail;
    sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
      trail.push_back(static_cast<std::int64_t>(sender.mode()));
      trail.push_back(sender.GetCongestionWindow());
      trail.push_back(static_cast<std::int64_t>(sender.PacingRate()));
    };
    sim.runUntil(clock.now + 3 * bbr::kSecond);
    return trail;
  };
  const auto standard = run("standard");
  EXPECT_EQ(run("turbo"), standard);
  EXPECT_EQ(run(""), standard);
  EXPECT_NE(run("aggressive"), standard) << "the comparison can tell profiles apart";
}

}  // namespace
