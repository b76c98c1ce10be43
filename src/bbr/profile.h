// src/bbr/profile.h
#pragma once

#include <cstdint>
#include <string_view>

namespace bbr {

// The tuning a profile name selects.
struct ProfileValues {
  double highGain;
  double highCwndGain;
  double drainGain;
  double congestionWindowGainConstant;
  std::uint64_t numStartupRtts;
  bool drainToTarget;
  bool detectOvershooting;
  std::uint8_t bytesLostMultiplierWhileDetectingOvershooting;
  bool enableAckAggregationDuringStartup;
  bool expireAckAggregationInStartup;
  bool enableOverestimateAvoidance;
  bool reduceExtraAckedOnBandwidthIncrease;
};

// "aggressive" and "conservative" have their own values; any other name, the empty one
// included, gets the standard ones.
ProfileValues profileValues(std::string_view name);

}  // namespace bbr
