// testnode/delay_line.cpp
#include "testnode/delay_line.h"

namespace testnode {

// Delays packets on a thread that starts once the other members exist. Destruction discards
// packets still queued, after any running callback returns.
DelayLine::DelayLine(Clock::duration delay, Out out)
    : delay_(delay), out_(std::move(out)), thread_([this] { loop(); }) {}

DelayLine::~DelayLine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DelayLine::push(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    // The time is taken under the lock, so due times never decrease and the loop need only check
    // the front.
    queue_.emplace_back(Clock::now() + delay_, std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  cv_.notify_all();
}

void DelayLine::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = queue_.front().first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto packet = std::move(queue_.front().second);
    queue_.pop_front();
    // Pushes can go on while the callback runs unlocked.
    lock.unlock();
    out_(packet);
    lock.lock();
  }
}

}  // namespace testnode
