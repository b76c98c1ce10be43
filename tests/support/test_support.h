// tests/support/test_support.h
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#ifndef _WIN32
#include "testnode/control_server.h"
#endif

namespace testsupport {

// Where the test CA and certificates live (made by the make_test_ca fixture).
std::filesystem::path certsDir();
std::filesystem::path fixturesDir();

// Points SSL_CERT_FILE at the test CA for this process.
void trustTestCA();

// The process environment, the same way on both systems (the C runtime's copy on Windows,
// which getenv reads).
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);
// The variable naming the user's configuration folder: %AppData% on Windows,
// XDG_CONFIG_HOME elsewhere.
#ifdef _WIN32
inline constexpr const char* kConfigHomeVar = "APPDATA";
#else
inline constexpr const char* kConfigHomeVar = "XDG_CONFIG_HOME";
#endif
// A new empty folder below the system's temporary folder, named prefix-<random>.
std::filesystem::path makeTempDir(const std::string& prefix);

#ifndef _WIN32
// A child process started for a test and killed when the object goes. withStderr sends
// its standard error into the same pipe as its standard output (for waitForLine).
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, bool withStderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  bool running();
  // Waits for the child to exit: its exit status, 128 + the signal that ended it, or
  // nullopt when the timeout passed first.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // The first line of the child's standard output that starts with prefix, without the
  // prefix; "" when the child exits or the timeout passes first.
  std::string waitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  bool reap(int options);

  int pid_ = -1;
  std::optional<int> exit_;
  int out_ = -1;  // read end of the child's standard output
  std::string buffered_;
};

// Starts a test server that takes a free port itself ("--port 0") and prints "PORT <n>",
// and returns that port (0 when it did not start). A port chosen by the server cannot be
// taken by another test between the choice and the bind.
std::uint16_t startPortServer(std::unique_ptr<ChildProcess>& child, std::vector<std::string> argv);
#endif

// A TCP port held bound and never listening, so that a connection to it is refused for as
// long as the object lives. Port 0 takes any free port; host "" takes one of the suite's
// reserved loopback addresses that is free at port.
class ClosedPort {
 public:
  explicit ClosedPort(std::string host = "127.0.0.1", std::uint16_t port = 0);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::intptr_t fd_ = -1;  // a socket of either system
  std::string host_;
  std::uint16_t port_ = 0;
};

// The loopback addresses reserved for servers on the protocol's fixed ports (the test
// certificate names each), starting at a random one so that parallel test processes try
// different addresses first.
std::vector<std::string> serverLoopbacks();

// Waits until a TCP port accepts connections (or fails the test after the timeout).
bool waitForPort(const std::string& host, std::uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Runs a task on a private io_context and returns its result.
template <typename T>
T run(std::function<common::Task<T>()> make) {
  return common::runSync<T>(std::move(make));
}

// A simulator control server for one test. As root it takes the protocol's own ports (8603,
// and 443 with ws) on the first of serverLoopbacks() it can bind, so parallel test processes
// take different addresses; otherwise free ports on 127.0.0.1, and the client is pointed at
// them. base brings the accounts (and the certificate for ws); udp adds a UDP node on a free
// port.
#ifndef _WIN32
struct LoopbackControl {
  std::unique_ptr<testnode::ControlServer> server;  // null when no address could be used
  std::string host;
  std::string error;  // why the last address failed
};
LoopbackControl startLoopbackControl(const testnode::ControlServer::Options& base, bool ws,
                                     bool udp = false);
// Options for the simulator: the accounts of a JSON text and the test CA's server
// certificate (for the TLS listeners).
common::Result<testnode::ControlServer::Options> tlsSimulatorOptions(std::string_view accountsJson);
// Stops the server and points the client at the protocol's ports again.
void stopLoopbackControl(LoopbackControl& control);
#endif

}  // namespace testsupport
