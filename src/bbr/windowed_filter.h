// src/bbr/windowed_filter.h
#pragma once

#include <array>
#include <cstdint>

namespace bbr {

template <class T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
};

// Windowed min/max over a window of rounds, kept as three estimates: the best, the best
// since a quarter of the window ago, the best since half of it. A sample equal to the zero
// value marks an empty filter.
template <class T, class Compare>
class WindowedFilter {
 public:
  WindowedFilter(std::uint64_t windowLength, T zeroValue, std::uint64_t zeroTime)
      : windowLength_(windowLength), zeroValue_(zeroValue), zeroTime_(zeroTime) {
    Reset(zeroValue_, zeroTime_);
  }

  void SetWindowLength(std::uint64_t windowLength) { windowLength_ = windowLength; }

  void Update(T sample, std::uint64_t time) {
    if (estimates_[0].sample == zeroValue_ || Compare()(sample, estimates_[0].sample) ||
        time - estimates_[2].time > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (Compare()(sample, estimates_[1].sample)) {
      estimates_[1] = Sample{sample, time};
      estimates_[2] = estimates_[1];
    } else if (Compare()(sample, estimates_[2].sample)) {
      estimates_[2] = Sample{sample, time};
    }
    // The best has not been refreshed for a whole window: promote the others.
    if (time - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample{sample, time};
      if (time - estimates_[0].time > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample &&
        time - estimates_[1].time > windowLength_ >> 2) {
      estimates_[2] = estimates_[1] = Sample{sample, time};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample &&
        time - estimates_[2].time > windowLength_ >> 1) {
      estimates_[2] = Sample{sample, time};
    }
  }

  void Reset(T sample, std::uint64_t time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample{sample, time};
  }
  void Clear() { Reset(zeroValue_, zeroTime_); }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Sample {
    T sample{};
    std::uint64_t time = 0;
  };

  std::uint64_t windowLength_;
  T zeroValue_;
  std::uint64_t zeroTime_;
  std::array<Sample, 3> estimates_{};
};

}  // namespace bbr
