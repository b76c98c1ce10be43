// testnode/delay_line.h
// Holds packets for a fixed time before handing them on, in order: the simulator's way of
// adding round-trip time where the kernel has no netem.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace testnode {

class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Out = std::function<void(std::span<const std::uint8_t>)>;
  DelayLine(Clock::duration delay, Out out);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // Copies the packet; it goes out delay later, on the line's own thread.
  void push(std::span<const std::uint8_t> packet);

 private:
  void loop();

  const Clock::duration delay_;
  Out out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testnode
