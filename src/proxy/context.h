// src/proxy/context.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

inline const common::ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using Ctx = std::shared_ptr<Context>;

// A cancellable context shared between tasks on any thread: cancelling it runs its
// registered functions (outside its lock) and cancels its children.
class Context : public std::enable_shared_from_this<Context> {
 public:
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  // Ends with ErrDeadlineExceeded after d (or earlier with the parent).
  static Ctx withTimeout(const Ctx& parent, Clock::duration d, boost::asio::any_io_executor ex);

  void cancel() { cancelWith(common::ErrCanceled); }
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty error before.
  common::Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // f runs once when the context ends (at once, on this thread, if it already has).
  std::uint64_t afterFunc(std::function<void()> f);
  // Removes a function that has not run; true when it was removed.
  bool stopFunc(std::uint64_t id);

 private:
  void cancelWith(const common::Error& err);

  mutable std::mutex mu_;
  bool done_ = false;
  common::Error err_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, std::function<void()>> funcs_;
  Ctx parent_;
  std::uint64_t parentFunc_ = 0;
  std::function<void()> stopTimer_;
};

// Waits until the first of: one of ctxs ends (its index), or the timeout (-1). A zero timeout
// means none. Runs on the caller's executor.
boost::asio::awaitable<int> waitAny(std::vector<Ctx> ctxs, std::optional<Clock::duration> timeout);
// Plain functions, so that no braced list is built inside a co_await (GCC 12).
boost::asio::awaitable<int> waitFor(Ctx a, std::optional<Clock::duration> timeout);
boost::asio::awaitable<int> waitFor(Ctx a, Ctx b, std::optional<Clock::duration> timeout);

}  // namespace proxy
