// src/bbr/max_ack_height_tracker.cpp
#include "bbr/max_ack_height_tracker.h"

namespace bbr {

std::int64_t MaxAckHeightTracker::Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                         std::uint64_t roundTripCount, TimeNs ackTime,
                                         std::int64_t bytesAcked) {
  if (reduceOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // Re-rate the kept heights against the new, higher bandwidth.
    ExtraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(),
                               filter_.GetThirdBest()};
    filter_.Clear();
    for (ExtraAckedEvent& e : kept) {
      const std::int64_t expected = bytesPerPeriod(bandwidthEstimate, e.timeDelta);
      if (expected < e.bytesAcked) {
        e.extraAcked = e.bytesAcked - expected;
        filter_.Update(e, e.round);
      }
    }
  }

  if (epochStart_ == 0) {
    epochBytes_ = bytesAcked;
    epochStart_ = ackTime;
    ++epochs_;
    return 0;
  }

  const TimeNs delta = ackTime - epochStart_;
  const std::int64_t expected = bytesPerPeriod(bandwidthEstimate, delta);
  // Acks arriving no faster than the estimate end the epoch.
  if (static_cast<double>(epochBytes_) <= threshold_ * static_cast<double>(expected)) {
    epochBytes_ = bytesAcked;
    epochStart_ = ackTime;
    ++epochs_;
    return 0;
  }

  epochBytes_ += bytesAcked;
  const std::int64_t extra = epochBytes_ - expected;
  ExtraAckedEvent e;
  e.extraAcked = extra;
  e.bytesAcked = epochBytes_;
  e.timeDelta = delta;
  // Kept with the event: re-rating on a bandwidth increase puts it back at its own round.
  e.round = roundTripCount;
  filter_.Update(e, roundTripCount);
  return extra;
}

}  // namespace bbr
