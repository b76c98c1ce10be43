// src/client/direct_routes.h
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "common/error.h"
#include "zr/records.h"

namespace client {

// Receives addresses that should bypass the tunnel instead of installing routes.
using DirectRouteHook = std::function<void(std::string_view address)>;
// The proxy-mode hook: the userspace stack has no routes to install.
void noDirectRoutes(std::string_view address);

// A worker thread over a bounded queue that its producer never waits on. After stop it
// hands what is still queued to apply with draining set, and ends.
template <class Op>
class BoundedWorker {
 public:
  using Apply = std::function<void(Op& op, bool draining)>;
  BoundedWorker(std::size_t capacity, Apply apply)
      : capacity_(capacity), apply_(std::move(apply)), thread_([this] { loop(); }) {}
  ~BoundedWorker() { close(); }
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // Without waiting: false when the queue is full or the worker was stopped.
  bool offer(Op op) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(op));
    }
    cv_.notify_all();
    return true;
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Stops taking work; what is queued is drained.
  void requestStop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Stops and waits for the worker to finish.
  void close() {
    requestStop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopped
      Op op = std::move(queue_.front());
      queue_.pop_front();
      const bool draining = stop_;
      lock.unlock();
      apply_(op, draining);
      lock.lock();
      if (draining) break;
    }
    std::deque<Op> rest;
    rest.swap(queue_);
    lock.unlock();
    for (auto& op : rest) apply_(op, true);
  }

  const std::size_t capacity_;
  Apply apply_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Op> queue_;
  bool stop_ = false;
  std::thread thread_;
};

inline constexpr std::size_t kRouteQueueCapacity = 64;

struct directRouteOp {
  std::string route;
  bool add = false;
};

// How learned routes are put in and taken out; by default the interface module's.
struct LearnedRouteOps {
  std::function<common::Status(std::string_view)> add;
  std::function<common::Status(std::string_view)> remove;
  static LearnedRouteOps platform();
};

// Applies learned-route operations on its own thread: removals always, additions only
// until it is stopped.
class directRouteInstaller {
 public:
  explicit directRouteInstaller(LearnedRouteOps ops);
  bool offer(directRouteOp op) { return worker_.offer(std::move(op)); }
  bool stopped() const { return worker_.stopped(); }
  void requestStop() { worker_.requestStop(); }
  void close() { worker_.close(); }

 private:
  LearnedRouteOps ops_;
  BoundedWorker<directRouteOp> worker_;
};
std::unique_ptr<directRouteInstaller> startDirectRouteInstaller(LearnedRouteOps ops = LearnedRouteOps::platform());

// The inbound pump's watch over DNS answers: addresses of direct names get host routes
// around the tunnel (or go to the hook); an address seen for any other name is kept in
// the tunnel for the rest of the pump and loses a route learned earlier.
class DirectRouteLearner {
 public:
  // Bounds against a flood of distinct addresses: past kMaxLearned no new route is
  // requested; past kMaxDeclined nothing more is learned, since an address that could
  // not be remembered as declined must not leave the tunnel later.
  static constexpr std::size_t kMaxLearned = 4096;
  static constexpr std::size_t kMaxDeclined = 65536;

  DirectRouteLearner(const zr::RoutingPolicy& policy, std::optional<DirectRouteHook> hook,
                     LearnedRouteOps ops = LearnedRouteOps::platform());
  ~DirectRouteLearner() { finish(); }
  DirectRouteLearner(const DirectRouteLearner&) = delete;
  DirectRouteLearner& operator=(const DirectRouteLearner&) = delete;

  // Looks at one inbound IPv4 packet; the packet is never changed.
  void inspect(std::span<const std::uint8_t> packet);
  // Closes the installer, then removes every address still learned. Once.
  void finish();

  bool learned(const std::string& address) const { return learned_.count(address) != 0; }
  bool declined(const std::string& address) const { return declined_.count(address) != 0; }

 private:
  const zr::RoutingPolicy& policy_;
  std::optional<DirectRouteHook> hook_;
  LearnedRouteOps ops_;
  std::unique_ptr<directRouteInstaller> installer_;
  std::unordered_set<std::string> learned_, declined_;
  bool saturated_ = false;
  bool finished_ = false;
};

}  // namespace client
