// tests/bbr/pacer_test.cpp
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bbr/bbr_sender.h"
#include "bbr/pacer.h"
#include "link_sim.h"

namespace {

using bbr::kMillisecond;
using bbr::kSecond;
using bbr::TimeNs;

// Pins down exact send budgets and waiting times, first through a whole sender and then on a pacer
// alone. The first test sends at one frozen instant until the budget is gone, so the packet count
// shows the burst and the next send time shows the wait. The second takes one pacer through a
// chain of steps that build on the bytes already spent, so their order matters.
class FixedRtt final : public bbr::RTTStatsProvider {
 public:
  explicit FixedRtt(TimeNs rtt) : rtt_(rtt) {}
  TimeNs MinRTT() const override { return rtt_; }

 private:
  TimeNs rtt_;
};

// Before any ack the pacing rate follows the initial window over the stack's RTT, so the
// RTT picks the pacer's bandwidth: 10 s is slow enough to hit the 65536 B/s floor.
TEST(Pacer, FloorMinimumWaitAndBurstThroughTheSender) {
  struct Case {
    TimeNs rtt;
    std::uint64_t pacerBandwidth;
    int burstPackets;
    TimeNs wait;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {10 * kSecond, 65536, 10, 19'531'250,
            "94535 bps is under the floor: 1280 B at 65536 B/s; burst ten datagrams"},
           {10 * kMillisecond, 11'816'960, 36, kMillisecond,
            "4 ms at 11.8 MB/s is 47267 B; the last 93 B take 7.9 us, raised to 1 ms"},
           {0, 1'181'696, 10, 1'083'189,
            "no RTT known: 100 ms; 4 ms is below ten datagrams; 1280 B take 1.083 ms"},
       }) {
    bbrtest::FakeClock clock;
    FixedRtt rtt(c.rtt);
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, "", {.debug = false});
    // The zero case attaches no provider at all, which leaves the sender to its default RTT.
    if (c.rtt != 0) sender.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(sender.bandwidthForPacer(), c.pacerBandwidth) << c.why;

    const TimeNs t = clock.now;
    std::int64_t inFlight = 0;
    int sent = 0;
    EXPECT_EQ(sender.TimeUntilSend(inFlight), 0) << c.why;
    // Time stands still at t, so nothing refills during the loop; the limit of 1000 ends it if the
    // budget does not run out.
    while (sender.HasPacingBudget(t) && sent < 1000) {
      sender.OnPacketSent(t, inFlight, sent, 1280, true);
      inFlight += 1280;
      ++sent;
    }
    EXPECT_EQ(sent, c.burstPackets) << c.why;
    EXPECT_EQ(sender.TimeUntilSend(inFlight) - t, c.wait) << c.why;
  }
}

TEST(Pacer, BudgetRefillsCapsAndSurvivesOverflow) {
  std::uint64_t bandwidth = 1'000'000;  // bytes per second
  // The pacer reads the rate through this reference, so later assignments to `bandwidth` take
  // effect without another call.
  bbr::Pacer pacer([&] { return bandwidth; });
  const TimeNs t = kSecond;
  EXPECT_EQ(pacer.Budget(t), 12800) << "nothing sent yet: the whole burst";
  pacer.SentPacket(t, 12800);
  struct Case { TimeNs now; std::int64_t budget; const char* why; };
  // Reading the budget spends nothing, so each row is measured from the same send at t, whatever
  // the rows before it asked.
  for (const Case& c : std::vector<Case>{
           {t, 0, "just spent"},
           {t - kMillisecond, 0, "a reading from before the send earns nothing"},
           {t + 640'000, 640, "640 us at 1 MB/s"},
           {t + 3600 * kSecond, 12800, "capped at ten datagrams (4 ms is only 4000 B)"},
           {std::numeric_limits<TimeNs>::max(), 12800, "the longest gap: capped"},
       }) {
    EXPECT_EQ(pacer.Budget(c.now), c.budget) << c.why;
  }
  EXPECT_EQ(pacer.TimeUntilSend(), t + 1'280'000) << "1280 B at 1 MB/s";

  pacer.SentPacket(t + 1'280'000, 280);  // budget 1280 - 280 = 1000 left
  EXPECT_EQ(pacer.TimeUntilSend(), t + 1'280'000 + kMillisecond)
      << "280 B take 280 us: the wait is raised to 1 ms";

  // The gap is about 9.2e9 s, which at 1e12 B/s earns some 9.2e21 bytes, so the burst cap of 4 ms
  // has to decide the result.
  bandwidth = 1'000'000'000'000;  // 8 Tbit/s: a long gap earns more than 2^64 bytes
  EXPECT_EQ(pacer.MaxBurstSize(), 4'000'000'000);
  EXPECT_EQ(pacer.Budget(std::numeric_limits<TimeNs>::max()), 4'000'000'000)
      << "an earning past the range is unlimited";
  bandwidth = 100'000'000;
  EXPECT_EQ(pacer.MaxBurstSize(), 400'000) << "4 ms at 100 MB/s";
  pacer.SetMaxDatagramSize(1452);
  // The rate must drop for the new size to show: at 100 MB/s the 4 ms share of 400,000 B would
  // still exceed 14,520 B.
  bandwidth = 1000;
  EXPECT_EQ(pacer.MaxBurstSize(), 14520) << "ten of the new datagram size";
}

}  // namespace
