// src/userstack/loop.cpp
#include "userstack/loop.h"

#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"

namespace userstack::detail {

LwipLoop& LwipLoop::get() {
  // Never destroyed: connections may still post to it while the process exits.
  static LwipLoop* loop = new LwipLoop();
  return *loop;
}

LwipLoop::LwipLoop() : work_(io_.get_executor()), timer_(io_) {
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    threadId_ = std::this_thread::get_id();
    lwip_init();
    started.set_value();
    io_.run();
  });
  started.get_future().wait();
  thread_.detach();
}

void LwipLoop::afterWork() {
#if LWIP_NETIF_LOOPBACK
  netif_poll_all();
#endif
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep);
  // Only an earlier timeout moves the timer: most work leaves it where it is.
  if (at + std::chrono::milliseconds(1) >= timerAt_) return;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    onTimer();
  });
}

void LwipLoop::onTimer() {
  timerAt_ = std::chrono::steady_clock::time_point::max();
  sys_check_timeouts();
  afterWork();
}

std::uint64_t nextWaiterId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace userstack::detail
