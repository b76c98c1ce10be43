// src/bbr/max_ack_height_tracker.h
#pragma once

#include <cstdint>

#include "bbr/bandwidth.h"
#include "bbr/clock.h"
#include "bbr/windowed_filter.h"

namespace bbr {

// Bytes acknowledged beyond what the bandwidth estimate explains, in one aggregation epoch.
struct ExtraAckedEvent {
  std::int64_t extraAcked = 0;
  std::int64_t bytesAcked = 0;
  TimeNs timeDelta = 0;
  std::uint64_t round = 0;

  bool operator>=(const ExtraAckedEvent& other) const { return extraAcked >= other.extraAcked; }
  bool operator==(const ExtraAckedEvent& other) const { return extraAcked == other.extraAcked; }
};

// The degree of ack aggregation: the windowed max of bytes acknowledged faster than the
// estimated bandwidth within an epoch, an epoch ending once acks arrive no faster than that.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(std::uint64_t windowLength) : filter_(windowLength, {}, 0) {}

  std::int64_t Get() const { return filter_.GetBest().extraAcked; }

  // Returns the extra bytes of this ack event; 0 when it starts a new epoch.
  std::int64_t Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                      std::uint64_t roundTripCount, TimeNs ackTime, std::int64_t bytesAcked);

  void Reset(std::int64_t newHeight, std::uint64_t newTime) {
    ExtraAckedEvent e;
    e.extraAcked = newHeight;
    e.round = newTime;
    filter_.Reset(e, newTime);
  }

  void SetFilterWindowLength(std::uint64_t length) { filter_.SetWindowLength(length); }
  void SetAckAggregationBandwidthThreshold(double threshold) { threshold_ = threshold; }
  double AckAggregationBandwidthThreshold() const { return threshold_; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool value) { reduceOnBandwidthIncrease_ = value; }
  std::uint64_t NumAckAggregationEpochs() const { return epochs_; }

 private:
  WindowedFilter<ExtraAckedEvent, MaxFilter<ExtraAckedEvent>> filter_;
  TimeNs epochStart_ = 0;
  std::int64_t epochBytes_ = 0;
  std::uint64_t epochs_ = 0;
  double threshold_ = 1.0;
  bool reduceOnBandwidthIncrease_ = false;
};

}  // namespace bbr
