// tests/support/test_support.h
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"

namespace testsupport {

// Where the test CA and certificates live (made by the make_test_ca fixture).
std::filesystem::path certsDir();
std::filesystem::path fixturesDir();

// Points SSL_CERT_FILE at the test CA for this process.
void trustTestCA();

// A child process started for a test and killed when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  bool running();

 private:
  int pid_ = -1;
};

// Waits until a TCP port accepts connections (or fails the test after the timeout).
bool waitForPort(const std::string& host, std::uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Runs a task on a private io_context and returns its result.
template <typename T>
T run(std::function<common::Task<T>()> make) {
  return common::runSync<T>(std::move(make));
}

// A free TCP port on 127.0.0.1 (bound and released), chosen below the ephemeral range.
std::uint16_t freePort();

}  // namespace testsupport
