// tests/support/session_loop.h
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zr/session.h"
#include "zr/session_open.h"

namespace testsupport {

// The io thread the real sessions of a test run on, and the sessions it opened: open keeps
// each one, and finish (or the destructor) closes them and lets the thread end once their
// closes have run.
class SessionLoop {
 public:
  SessionLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~SessionLoop() { finish(); }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  boost::asio::io_context& io() { return io_; }

  common::Result<std::shared_ptr<zr::Session>> open(const zr::Config& cfg) {
    auto r = boost::asio::co_spawn(io_, zr::Open(cfg), boost::asio::use_future).get();
    if (r) {
      std::lock_guard lock(mu_);
      sessions_.push_back(*r);
    }
    return r;
  }

  void finish() {
    std::vector<std::shared_ptr<zr::Session>> open;
    {
      std::lock_guard lock(mu_);
      open.swap(sessions_);
    }
    for (auto& s : open) (void)s->Close();
    open.clear();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<zr::Session>> sessions_;
};

}  // namespace testsupport
