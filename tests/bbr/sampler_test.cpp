// tests/bbr/sampler_test.cpp
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bbr/bandwidth_sampler.h"

namespace {

using bbr::kMillisecond;
using bbr::kSecond;
using bbr::TimeNs;

constexpr std::int64_t kSize = 1000;

// Drives a sampler by hand: packets sent at given times, acks in given groups.
struct Flow {
  explicit Flow(bool avoidance) : sampler(10) {
    if (avoidance) sampler.EnableOverestimateAvoidance();
  }
  void send(std::int64_t pn, TimeNs at) {
    sampler.OnPacketSent(at, pn, kSize, inFlight, true);
    inFlight += kSize;
  }
  bbr::CongestionEventSample ack(std::vector<std::int64_t> pns, TimeNs at) {
    std::vector<bbr::AckedPacket> acked;
    for (auto pn : pns) acked.push_back({pn, kSize, 0});
    inFlight -= kSize * static_cast<std::int64_t>(pns.size());
    auto s = sampler.OnCongestionEvent(at, acked, {}, best, bbr::kInfiniteBandwidth, 1);
    best = std::max(best, s.sampleMaxBandwidth);
    return s;
  }
  bbr::BandwidthSampler sampler;
  std::int64_t inFlight = 0;
  bbr::Bandwidth best = 0;
};

// 1000-byte packets every millisecond make 8 Mbit/s; each ack one RTT later measures it.
TEST(BandwidthSampler, SteadyFlowMeasuresItsRateAndMarksAppLimitedPhases) {
  Flow f(false);
  const TimeNs rtt = 20 * kMillisecond;
  TimeNs t = kSecond;
  std::int64_t pn = 0;
  for (; pn < 20; ++pn) f.send(pn, t + pn * kMillisecond);
  bbr::CongestionEventSample last;
  for (std::int64_t i = 0; i < 40; ++i) {
    const TimeNs now = t + rtt + i * kMillisecond;
    last = f.ack({i}, now);
    f.send(pn, now);
    ++pn;
    if (i == 25) f.sampler.OnAppLimited();
    if (i >= 20 && i <= 25 + 20) {
      EXPECT_FALSE(last.sampleIsAppLimited) << i;
    }
  }
  EXPECT_EQ(last.sampleMaxBandwidth, 8'000'000u);
  EXPECT_EQ(last.sampleRtt, rtt);
  // Packets sent after OnAppLimited (from 46 on) are marked until one of them is acked.
  const auto marked = f.ack({40}, t + rtt + 40 * kMillisecond);
  EXPECT_FALSE(marked.lastPacketSendState.isAppLimited) << "sent before the phase began";
  f.send(pn++, t + rtt + 40 * kMillisecond);
  for (std::int64_t i = 41; i <= 47; ++i) {
    const auto s = f.ack({i}, t + rtt + i * kMillisecond);
    f.send(pn++, t + rtt + i * kMillisecond);
    EXPECT_EQ(s.lastPacketSendState.isAppLimited, i >= 46) << i;
    EXPECT_EQ(f.sampler.IsAppLimited(), i < 46) << "the ack of 46 ends the phase, not " << i;
  }
  EXPECT_FALSE(f.sampler.IsAppLimited()) << "packet 47 was sent after the phase began";
  EXPECT_EQ(f.sampler.TotalBytesAcked(), 48 * kSize);

  f.sampler.RemoveObsoletePackets(60);
  const auto forgotten = f.ack({50}, t + rtt + 50 * kMillisecond);
  EXPECT_FALSE(forgotten.lastPacketSendState.isValid);
  EXPECT_EQ(f.sampler.TotalBytesAcked(), 48 * kSize) << "no state, nothing counted";
}

// The receiver holds its acks for 30 ms and then releases them in three acks 1 ms apart,
// so acks come in bursts far faster than the link's 8 Mbit/s. The sender sends twice what
// was acked (up to 200 packets in flight), too fast for the send rate to cap a sample.
// Measured from an ack inside an earlier burst, a later burst's last ack seems to carry
// extra data; overestimate avoidance measures from the ack point before the burst.
std::vector<bbr::Bandwidth> burstyAckSamples(bool avoidance) {
  Flow f(avoidance);
  const TimeNs t0 = kSecond;
  const TimeNs perPacket = kMillisecond;
  const TimeNs oneWay = 10 * kMillisecond;
  std::int64_t nextPn = 0;
  std::vector<TimeNs> arrival;  // at the receiver, by packet number
  TimeNs linkFree = t0;
  auto send = [&](TimeNs at, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      f.send(nextPn++, at + i);
      linkFree = std::max(linkFree, at) + perPacket;
      arrival.push_back(linkFree + oneWay);
    }
  };
  send(t0, 40);
  std::vector<bbr::Bandwidth> samples;
  std::int64_t acked = 0;
  for (int batch = 1; batch <= 40; ++batch) {
    const TimeNs cut = t0 + batch * 30 * kMillisecond;
    std::int64_t upTo = acked;
    while (upTo < nextPn && arrival[static_cast<std::size_t>(upTo)] <= cut) ++upTo;
    const std::int64_t total = upTo - acked;
    for (int part = 0; part < 3 && acked < upTo; ++part) {
      std::vector<std::int64_t> pns;
      const std::int64_t partEnd = part == 2 ? upTo : acked + total / 3;
      while (acked < partEnd) pns.push_back(acked++);
      if (pns.empty()) continue;
      const TimeNs at = cut + oneWay + part * kMillisecond;
      samples.push_back(f.ack(pns, at).sampleMaxBandwidth);
      const auto n = static_cast<std::int64_t>(pns.size());
      send(at, f.inFlight < 200 * kSize ? 2 * n : n);
    }
  }
  return samples;
}

TEST(BandwidthSampler, OverestimateAvoidanceDiscountsAggregatedAcks) {
  const auto plain = burstyAckSamples(false);
  const auto avoided = burstyAckSamples(true);
  ASSERT_EQ(plain.size(), avoided.size());
  ASSERT_GT(plain.size(), 60u);
  // After the first few bursts (while the queue fills) the link's rate is the truth.
  bbr::Bandwidth plainMax = 0, avoidedMax = 0;
  for (std::size_t i = 10; i < plain.size(); ++i) {
    plainMax = std::max(plainMax, plain[i]);
    avoidedMax = std::max(avoidedMax, avoided[i]);
  }
  EXPECT_GT(plainMax, 8'300'000u) << "the scenario does overestimate";
  EXPECT_LE(avoidedMax, 8'000'000u);
}

// With re-rating on (the conservative profile) a new bandwidth maximum shrinks the kept
// heights to what the new rate does not explain. A re-rated height keeps the round it was
// measured in, so it ages like any other.
TEST(MaxAckHeightTracker, ReRatesHeightsOnABandwidthIncrease) {
  struct Case { bool reduce; std::int64_t afterIncrease, tenRoundsLater; };
  for (const Case& c : std::vector<Case>{{false, 5500, 5500}, {true, 5000, 5000}}) {
    bbr::MaxAckHeightTracker tracker(10);
    tracker.SetReduceExtraAckedOnBandwidthIncrease(c.reduce);
    const TimeNs t = kSecond;
    const bbr::Bandwidth oneMBps = 8'000'000, twoMBps = 16'000'000;
    EXPECT_EQ(tracker.Update(oneMBps, false, 1, t, 1000), 0) << "the first ack opens an epoch";
    // 6000 B within 0.5 ms, where 1 MB/s explains 500 B.
    EXPECT_EQ(tracker.Update(oneMBps, false, 1, t + 500'000, 5000), 5500);
    // At 2 MB/s 0.5 ms explain 1000 B of the 6000.
    EXPECT_EQ(tracker.Update(twoMBps, true, 2, t + 600'000, 100), 4900);
    EXPECT_EQ(tracker.Get(), c.afterIncrease) << "reduce " << c.reduce;
    tracker.Update(twoMBps, false, 11, t + 700'000, 100);
    EXPECT_EQ(tracker.Get(), c.tenRoundsLater) << "reduce " << c.reduce << ": round 1 is in the window";
  }
}

}  // namespace
