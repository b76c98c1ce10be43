// src/zr/replay_window.h
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace zr {

// Inbound sequence numbers seen in the last 65536. The ring has one block more than the
// window needs, so a slot is only reused for a block that has already left the window.
class ReplayWindow {
 public:
  // Records seq and returns true when it is new and not too old.
  bool accept(std::uint64_t seq);

 private:
  static constexpr std::uint64_t kWidth = 65536;
  static constexpr std::size_t kSlots = 1025;

  std::mutex mu_;  // lane readers decrypt concurrently
  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kSlots> blocks_{};
  std::array<std::uint64_t, kSlots> bits_{};
};

}  // namespace zr
