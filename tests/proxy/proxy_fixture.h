// tests/proxy/proxy_fixture.h
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_tunnel.h"
#include "proxy/server.h"
#include "support/test_support.h"

namespace proxytest {

// An io_context on two threads, as the application runs it.
class IoThreads {
 public:
  IoThreads() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  template <typename T>
  T run(proxy::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline proxy::Config testConfig() {
  proxy::Config c;
  c.FirstPort = 21080;
  c.LastPort = 21999;
  return c;
}

#ifndef _WIN32
// Runs a command and returns its standard output.
std::string runCommand(const std::vector<std::string>& argv, int* status = nullptr);

// dnsmasq on address:53 with the given host records, logging its queries.
std::unique_ptr<testsupport::ChildProcess> startDnsmasq(const std::string& address,
                                                        const std::vector<std::string>& records);

// A Python HTTP server on address (port chosen by itself) that answers every GET with
// "hello <path>" and prints "HEADERS <json>" for each request.
std::uint16_t startHttpServer(std::unique_ptr<testsupport::ChildProcess>& child, const std::string& address);
#endif

}  // namespace proxytest
