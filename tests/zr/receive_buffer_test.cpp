// The receive buffer follows the rate read over the round trip the pings saw.
#include "zr/receive_buffer.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using Sizer = zr::ReceiveBufferSizer;

struct RateCase {
  const char* name;
  double bytesPerSecond;
  std::chrono::nanoseconds rtt;
  std::optional<std::size_t> size;  // what the first full interval sets
};

class ReceiveBufferRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ReceiveBufferRates, FirstIntervalSetsTheProduct) {
  const RateCase& c = GetParam();
  Sizer s;
  s.setRTT(c.rtt);
  const auto t0 = Sizer::Clock::time_point{} + 1s;
  // Ten reads over one interval, the first only starting the count.
  const auto step = Sizer::kInterval / 10;
  const auto per = std::size_t(c.bytesPerSecond * std::chrono::duration<double>(step).count());
  std::optional<std::size_t> got;
  for (int i = 0; i <= 10; ++i) {
    auto r = s.onReceived(i == 0 ? 0 : per, t0 + i * step);
    if (i < 10) {
      EXPECT_FALSE(r) << "before the interval ends, read " << i;
    } else {
      got = r;
    }
  }
  ASSERT_EQ(got.has_value(), c.size.has_value());
  if (c.size) {
    EXPECT_NEAR(double(*got), double(*c.size), double(*c.size) * 0.01);
    EXPECT_EQ(s.current(), *got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zr, ReceiveBufferRates,
    ::testing::Values(
        // 3 Gbit/s over a 0.2 ms loopback: the round trip counts as 1 ms, 375 kB.
        RateCase{"FastLanShortTrip", 375e6, 200us, std::size_t(375000)},
        // 100 Mbit/s over 50 ms: 625 kB.
        RateCase{"BroadbandFiftyMs", 12.5e6, 50ms, std::size_t(625000)},
        // 1 Gbit/s over 100 ms would be 12.5 MB: the ceiling, which the socket started
        // with, so nothing changes.
        RateCase{"LongFatPipeStaysAtTheCeiling", 125e6, 100ms, std::nullopt},
        // A trickle: the floor.
        RateCase{"IdleGoesToTheFloor", 1e3, 20ms, Sizer::kFloor}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ReceiveBuffer, SmallChangesLeaveTheSocketAlone) {
  Sizer s(400000);
  s.setRTT(10ms);
  const auto t0 = Sizer::Clock::time_point{} + 1s;
  (void)s.onReceived(0, t0);
  // 36 MB/s × 10 ms = 360 kB: a tenth below the current size.
  EXPECT_FALSE(s.onReceived(3600000, t0 + Sizer::kInterval));
  EXPECT_EQ(s.current(), 400000u);
  // Half the rate: 180 kB is far enough off to move, and the floor holds it at 256 KiB.
  EXPECT_EQ(s.onReceived(1800000, t0 + 2 * Sizer::kInterval), Sizer::kFloor);
}

}  // namespace
