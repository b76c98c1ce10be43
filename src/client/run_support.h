// src/client/run_support.h: what the full-tunnel and proxy-mode runs share (not public).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace client::detail {

namespace asio = boost::asio;

// The I/O threads of one run. When the run ends, whatever its closes posted still runs;
// an operation that never completes cannot hold the run past the grace period.
class RunIO {
 public:
  static constexpr int kThreads = 2;
  RunIO() : guard_(io_.get_executor()) {
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        ++finished_;
        cv_.notify_all();
      });
    }
  }
  ~RunIO() {
    guard_.reset();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return finished_ == kThreads; })) io_.stop();
    }
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
};

// Steps registered as resources are acquired; run in reverse order on every way out.
class CleanupSteps {
 public:
  ~CleanupSteps() { runAll(); }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

inline std::string ipv4Text(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace client::detail
