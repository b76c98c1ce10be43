// src/zr/replay_window.cpp
#include "zr/replay_window.h"

namespace zr {

bool ReplayWindow::accept(std::uint64_t seq) {
  if (seq == 0) return false;
  std::lock_guard lock(mu_);
  if (highest_ >= seq && highest_ - seq >= kWidth) return false;
  const std::uint64_t block = seq / 64;
  const std::size_t slot = static_cast<std::size_t>(block % kSlots);
  const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
  // A slot still holding an older block starts empty for this one.
  const std::uint64_t bitmap = blocks_[slot] == block ? bits_[slot] : 0;
  if (bitmap & bit) return false;
  blocks_[slot] = block;
  bits_[slot] = bitmap | bit;
  if (seq > highest_) highest_ = seq;
  return true;
}

}  // namespace zr
