// src/proxy/context.cpp
#include "proxy/context.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace proxy {

namespace asio = boost::asio;

Context::~Context() {
  if (parent_ && parentFunc_) parent_->stopFunc(parentFunc_);
  if (stopTimer_) stopTimer_();
}

Ctx Context::background() { return std::make_shared<Context>(); }

Ctx Context::withCancel(const Ctx& parent) {
  auto c = std::make_shared<Context>();
  if (!parent) return c;
  {
    std::lock_guard lk(parent->mu_);
    c->deadline_ = parent->deadline_;
  }
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  c->parentFunc_ = parent->afterFunc([weak, p = parent.get()] {
    if (auto child = weak.lock()) child->cancelWith(p->err());
  });
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration d, asio::any_io_executor ex) {
  auto c = withCancel(parent);
  const auto at = Clock::now() + d;
  {
    std::lock_guard lk(c->mu_);
    if (!c->deadline_ || at < *c->deadline_) c->deadline_ = at;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  std::weak_ptr<Context> weak = c;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cancelWith(ErrDeadlineExceeded);
  });
  // The timer is only touched on its executor.
  std::function<void()> stop = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  {
    // The parent may have ended the context already, here or on another thread.
    std::lock_guard lk(c->mu_);
    if (!c->done_) {
      c->stopTimer_ = std::move(stop);
      return c;
    }
  }
  stop();
  return c;
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

common::Error Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

std::uint64_t Context::afterFunc(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      const auto id = nextID_++;
      funcs_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

bool Context::stopFunc(std::uint64_t id) {
  std::lock_guard lk(mu_);
  return funcs_.erase(id) > 0;
}

void Context::cancelWith(const common::Error& err) {
  std::map<std::uint64_t, std::function<void()>> funcs;
  std::function<void()> stop;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    funcs.swap(funcs_);
    stop.swap(stopTimer_);
  }
  for (auto& [id, f] : funcs) f();
  if (stop) stop();
}

asio::awaitable<int> waitAny(std::vector<Ctx> ctxs, std::optional<Clock::duration> timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (timeout) {
    timer->expires_after(*timeout);
  } else {
    timer->expires_at(Clock::time_point::max());
  }
  auto fired = std::make_shared<std::atomic<int>>(-1);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < ctxs.size(); ++i) {
    const int index = static_cast<int>(i);
    ids.push_back(ctxs[i]->afterFunc([timer, fired, index] {
      int none = -1;
      if (fired->compare_exchange_strong(none, index)) {
        asio::dispatch(timer->get_executor(), [timer] { timer->cancel(); });
      }
    }));
    if (fired->load() >= 0) break;
  }
  if (fired->load() < 0) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i]) ctxs[i]->stopFunc(ids[i]);
  }
  int none = -1;
  // A timer that ran out before any context ended claims the result.
  fired->compare_exchange_strong(none, -2);
  const int r = fired->load();
  co_return r == -2 ? -1 : r;
}

asio::awaitable<int> waitFor(Ctx a, std::optional<Clock::duration> timeout) {
  std::vector<Ctx> v{std::move(a)};
  return waitAny(std::move(v), timeout);
}

asio::awaitable<int> waitFor(Ctx a, Ctx b, std::optional<Clock::duration> timeout) {
  std::vector<Ctx> v{std::move(a), std::move(b)};
  return waitAny(std::move(v), timeout);
}

}  // namespace proxy
