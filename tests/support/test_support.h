// tests/support/test_support.h
#pragma once

#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "testnode/control_server.h"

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

// A simulator control server for one test. As root it takes the protocol's own ports (8603,
// and 443 with ws) on the first of hosts it can bind, so parallel test processes take
// different addresses; otherwise free ports on 127.0.0.1, and the client is pointed at them.
// base brings the accounts (and the certificate for ws); udp adds a UDP node on a free port.
struct LoopbackControl {
  std::unique_ptr<testnode::ControlServer> server;  // null when no address could be used
  std::string host;
  std::string error;  // why the last address failed
};
LoopbackControl startLoopbackControl(const testnode::ControlServer::Options& base,
                                     const std::vector<std::string>& hosts, bool ws, bool udp = false);
// Stops the server and points the client at the protocol's ports again.
void stopLoopbackControl(LoopbackControl& control);

// A free TCP port on 127.0.0.1 (bound and released), chosen below the ephemeral range.
std::uint16_t freePort();

}  // namespace testsupport
