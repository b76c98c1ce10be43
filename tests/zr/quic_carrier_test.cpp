// The QUIC carrier's own rules, without a connection: the oversize series, the per-node
// memory of endpoints that do not carry full datagrams, the send queue that sheds the
// oldest frames, and the endpoint key.
#include <gtest/gtest.h>

#include "zr/quic_carrier.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(QuicOversizeSeries, MarksAfterFifteenSecondsOfRecurringRefusals) {
  // Each step: seconds after the start, a refusal (size) or a delivery (-size), and what
  // observe reports for a refusal.
  struct Step {
    int at;
    int size;
    bool marks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"0, 10, 20: the third marks", {{0, 1400, false}, {10, 1400, false}, {20, 1400, true}}},
      {"0, 15: exactly fifteen seconds marks", {{0, 1400, false}, {15, 1400, true}}},
      {"0, 16: a new series", {{0, 1400, false}, {16, 1400, false}, {30, 1400, false}, {31, 1400, true}}},
      {"a delivery as large ends the series", {{0, 1400, false}, {5, -1400, false}, {10, 1400, false}, {20, 1400, false}}},
      {"a smaller delivery does not", {{0, 1400, false}, {5, -1399, false}, {10, 1400, false}, {15, 1400, true}}},
      {"the largest refused size counts", {{0, 1000, false}, {2, 1400, false}, {4, -1200, false}, {15, 1000, true}}},
  };
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zr::quicOversizeSeries series;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::seconds(s.at);
      if (s.size < 0) {
        series.delivered(std::size_t(-s.size));
        continue;
      }
      EXPECT_EQ(series.observe(now, std::size_t(s.size)), s.marks) << "at " << s.at << " s";
    }
  }
}

TEST(QuicDatagramMemory, TenMinutesThenForgottenAndResetClearsAll) {
  zr::ResetQUICDatagramUnfit();
  const auto t0 = Clock::now();
  const std::string a = "203.0.113.1:8603", b = "[2001:db8::1]:8603";
  EXPECT_FALSE(zr::quicDatagramUnfitFor(a, t0));
  zr::markQUICDatagramUnfit(a, t0);
  zr::markQUICDatagramUnfit("", t0);  // ignored
  EXPECT_FALSE(zr::quicDatagramUnfitFor("", t0));
  EXPECT_TRUE(zr::quicDatagramUnfitFor(a, t0 + 10min));  // not after the stored moment
  EXPECT_FALSE(zr::quicDatagramUnfitFor(b, t0));
  EXPECT_FALSE(zr::quicDatagramUnfitFor(a, t0 + 10min + 1ns));
  // The expired entry is gone: an earlier time no longer finds it either.
  EXPECT_FALSE(zr::quicDatagramUnfitFor(a, t0));

  zr::markQUICDatagramUnfit(a, t0);
  zr::markQUICDatagramUnfit(b, t0);
  zr::ResetQUICDatagramUnfit();
  EXPECT_FALSE(zr::quicDatagramUnfitFor(a, t0));
  EXPECT_FALSE(zr::quicDatagramUnfitFor(b, t0));
}

TEST(QuicTxQueue, FullQueueShedsTheOldest) {
  zr::QUICTxQueue q;
  std::size_t dropped = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    dropped += q.push(common::Bytes{std::uint8_t(i >> 8), std::uint8_t(i)});
  }
  EXPECT_EQ(q.size(), 4096u);
  EXPECT_EQ(dropped, 904u);
  EXPECT_EQ(q.front(), (common::Bytes{std::uint8_t(904 >> 8), std::uint8_t(904 & 0xff)}));
}

TEST(QuicEndpoint, IPv6LiteralsInBrackets) {
  EXPECT_EQ(zr::quicEndpointOf("203.0.113.1", 443), "203.0.113.1:443");
  EXPECT_EQ(zr::quicEndpointOf("node.example", 8603), "node.example:8603");
  EXPECT_EQ(zr::quicEndpointOf("2001:db8::1", 443), "[2001:db8::1]:443");
}

}  // namespace
