// src/bbr/profile.cpp
#include "bbr/profile.h"

namespace bbr {

// Maps a profile name to a fixed row of tuning values by exact, case-sensitive match, so
// "Aggressive" gets the standard row.
ProfileValues profileValues(std::string_view name) {
  if (name == "aggressive") {
    return {3.0, 2.25, 1 / 3.0, 2.5, 4, false, false, 2, true, true, false, false};
  }
  if (name == "conservative") {
    return {2.25, 1.75, 1 / 2.25, 1.75, 2, true, true, 1, false, false, true, true};
  }
  return {2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false};
}

}  // namespace bbr
