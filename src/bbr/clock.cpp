// src/bbr/clock.cpp
#include "bbr/clock.h"

#include <chrono>

namespace bbr {
namespace {

using std::chrono::steady_clock;

steady_clock::time_point processStart() {
  static const steady_clock::time_point start = steady_clock::now();
  return start;
}

// Taken while the program loads, so the reference is the process start and not the
// first reading.
[[maybe_unused]] const steady_clock::time_point kLoaded = processStart();

class SteadyClock final : public Clock {
 public:
  TimeNs Now() const override {
    // One nanosecond on top: a reading of zero would read as "never".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() -
                                                                processStart())
               .count() +
           1;
  }
};

}  // namespace

Clock& DefaultClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace bbr
