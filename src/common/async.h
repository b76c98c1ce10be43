// src/common/async.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
template <typename T>
using Task = asio::awaitable<T>;

// A connection deadline in the manner of a socket timeout: when it passes, onExpire runs
// (it cancels the connection's pending operations) and every later operation on the
// connection reports ErrTimeout until the deadline is set again or cleared.
class ConnDeadline {
 public:
  ConnDeadline(asio::any_io_executor ex, std::function<void()> onExpire);
  ~ConnDeadline();
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;

  void set(Clock::time_point at);
  void setAfter(Clock::duration d) { set(Clock::now() + d); }
  void clear();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A system error's text in lower case, as our messages quote it.
std::string sysMessage(const boost::system::error_code& ec);

// The error for a failed socket operation: ErrTimeout when the deadline expired, ErrEOF at
// end of stream, otherwise "<op>: <system message>".
Error ioError(const boost::system::error_code& ec, const ConnDeadline* deadline,
              std::string_view op);

// Resolves host and connects within timeout. Errors read like
// "dial tcp 127.0.0.9:8603: connect: connection refused".
Task<Result<asio::ip::tcp::socket>> dialTCP(std::string host, std::uint16_t port,
                                            Clock::duration timeout);

// A cancellation scope for a group of tasks: cancel() emits the terminal signal on every
// slot handed out and marks the scope as done.
class CancelScope {
 public:
  asio::cancellation_slot slot() { return sig_.slot(); }
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  asio::cancellation_signal sig_;
  bool cancelled_ = false;
};

// Runs a blocking function on the shared worker pool and resumes on the caller's executor.
asio::thread_pool& blockingPool();

// Not a coroutine on purpose: GCC 12 copies closure objects passed by value into a
// coroutine frame bytewise, which breaks their strings.
template <typename F>
auto offload(F fn) {
  using R = decltype(fn());
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(blockingPool(), [f = std::move(f), h = std::move(handler), ex]() mutable {
          R r = f();
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Runs one task to completion on a private io_context: for mains and tests.
template <typename T>
T runSync(std::function<Task<T>()> make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace common
