// src/common/use_gate.h
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace common {

// Calls in progress on an object that can be closed under them: one atomic step on the way
// in and one on the way out, so a busy path takes no lock; close waits until the last call
// has left. Once closed, enter fails.
class UseGate {
 public:
  bool enter() {
    if ((state_.fetch_add(1, std::memory_order_acq_rel) & kClosed) != 0) {
      leave();
      return false;
    }
    return true;
  }

  void leave() {
    // The last one out after close wakes it; before close nobody waits.
    if (state_.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) {
      std::lock_guard lock(mu_);
      idle_.notify_all();
    }
  }

  // Closes the gate and waits for every call inside to leave. True for the call that closed
  // it; `beforeWait` runs once, after the gate shut and before the wait (to wake blocked calls).
  template <typename Fn>
  bool close(Fn&& beforeWait) {
    std::unique_lock lock(mu_);
    if ((state_.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) != 0) return false;
    beforeWait();
    idle_.wait(lock, [&] { return state_.load(std::memory_order_acquire) == kClosed; });
    return true;
  }
  bool close() {
    return close([] {});
  }

  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

 private:
  static constexpr std::uint32_t kClosed = 0x80000000u;
  std::atomic<std::uint32_t> state_{0};
  std::mutex mu_;
  std::condition_variable idle_;
};

}  // namespace common
