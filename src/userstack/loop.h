// src/userstack/loop.h (private to the module)
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace userstack::detail {

namespace asio = boost::asio;

// The thread that owns lwIP: every lwIP call of the process runs here, and lwIP's timers
// are driven from here. Made on first use and kept for the life of the process.
class LwipLoop {
 public:
  static LwipLoop& get();

  bool inLoop() const { return std::this_thread::get_id() == threadId_; }
  asio::io_context& context() { return io_; }

  // Runs f on the loop, then lets lwIP's timers and loopback queue catch up.
  template <typename F>
  void post(F f) {
    asio::post(io_, [this, f = std::move(f)]() mutable {
      f();
      afterWork();
    });
  }
  // Runs f on the loop and waits for its result (never from the loop itself).
  template <typename F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared: the loop may still be inside the task when the waiter has its result.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }
  // After lwIP was fed: poll loopback and re-arm the timer for its next timeout.
  void afterWork();

 private:
  LwipLoop();
  void onTimer();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point timerAt_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
  std::thread::id threadId_;
};

// An operation waiting on the loop: its completion handler and the executor to resume on.
// The handler is boxed: any_completion_handler's catch-all constructor would otherwise
// "copy" it by wrapping a reference to itself.
template <typename R>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(R)>;
  Waiter() = default;
  Waiter(Handler h, asio::any_io_executor ex, std::uint64_t id)
      : h_(std::make_unique<Handler>(std::move(h))), ex_(std::move(ex)), id_(id) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;
  explicit operator bool() const { return h_ != nullptr; }
  std::uint64_t id() const { return id_; }
  void complete(R r) {
    if (!h_) return;
    auto h = std::move(h_);
    asio::post(ex_, [h = std::move(h), r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
  }

 private:
  std::unique_ptr<Handler> h_;
  asio::any_io_executor ex_;
  std::uint64_t id_ = 0;
};

std::uint64_t nextWaiterId();

// An awaitable whose work runs on the loop: start(Waiter<R>) there; when the awaiting
// coroutine is cancelled, cancel(id) runs there too. Not a coroutine on purpose (GCC 12
// copies closures into coroutine frames bytewise).
template <typename R, typename Start, typename Cancel>
auto onLoop(Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, Start st, Cancel cn) {
        auto ex = asio::get_associated_executor(handler);
        const auto id = nextWaiterId();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cn, id](asio::cancellation_type t) mutable {
            if (t == asio::cancellation_type::none) return;
            LwipLoop::get().post([cn, id]() mutable { cn(id); });
          });
        }
        Waiter<R> w(asio::any_completion_handler<void(R)>(std::move(handler)), asio::any_io_executor(ex), id);
        LwipLoop::get().post([st = std::move(st), w = std::move(w)]() mutable { st(std::move(w)); });
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

}  // namespace userstack::detail
