// src/bbr/pacer.cpp
#include "bbr/pacer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bbr/bandwidth.h"

namespace bbr {

Pacer::Pacer(std::function<std::uint64_t()> getBandwidth) : getBandwidth_(std::move(getBandwidth)) {}

std::int64_t Pacer::MaxBurstSize() const {
  const std::uint64_t perBurst =
      detail::mulDiv(getBandwidth_(), static_cast<std::uint64_t>(kMaxBurstTime), kSecond);
  const std::uint64_t floor = static_cast<std::uint64_t>(kMaxBurstPackets * maxDatagramSize_);
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::max(perBurst, floor), std::numeric_limits<std::int64_t>::max()));
}

std::int64_t Pacer::Budget(TimeNs now) const {
  const std::int64_t maxBurst = MaxBurstSize();
  if (lastSentTime_ == 0) return maxBurst;
  // A reading before the last send earns nothing.
  const TimeNs elapsed = std::max<TimeNs>(now - lastSentTime_, 0);
  const std::uint64_t earned =
      detail::mulDiv(getBandwidth_(), static_cast<std::uint64_t>(elapsed), kSecond);
  // Whatever does not fit the range is more than any burst.
  if (earned >= static_cast<std::uint64_t>(maxBurst)) return maxBurst;
  return std::min(budgetAtLastSent_ + static_cast<std::int64_t>(earned), maxBurst);
}

void Pacer::SentPacket(TimeNs sendTime, std::int64_t bytes) {
  budgetAtLastSent_ = std::max<std::int64_t>(Budget(sendTime) - bytes, 0);
  lastSentTime_ = sendTime;
}

TimeNs Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  // At most one datagram is missing, so the product stays far inside the range.
  const auto missing = static_cast<std::uint64_t>(maxDatagramSize_ - budgetAtLastSent_) * kSecond;
  const std::uint64_t bandwidth = std::max<std::uint64_t>(getBandwidth_(), 1);
  // Rounded up to whole nanoseconds.
  const std::uint64_t wait = missing / bandwidth + (missing % bandwidth != 0 ? 1 : 0);
  return lastSentTime_ + std::max<TimeNs>(static_cast<TimeNs>(wait), kMinPacingDelay);
}

}  // namespace bbr
