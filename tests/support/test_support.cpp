// tests/support/test_support.cpp
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "zr/control_channel.h"
#include "zr/ws_client.h"

namespace testsupport {

std::filesystem::path certsDir() { return OSTRELL_TEST_CERTS; }
std::filesystem::path fixturesDir() { return OSTRELL_FIXTURES; }

void trustTestCA() { ::setenv("SSL_CERT_FILE", (certsDir() / "ca.pem").c_str(), 1); }

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

bool waitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

namespace {

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out on its own (outgoing connections, port 0).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 32768;
  return low;
}

}  // namespace

// Below the kernel's ephemeral range: a port found free here cannot be taken meanwhile by
// another test's outgoing connection or port-0 listener, only by another random pick.
std::uint16_t freePort() {
  const int high = ephemeralLow();
  const int low = std::max(1024, high - 12000);
  if (high - low >= 1000) {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(low, high - 1);
    for (int i = 0; i < 100; ++i) {
      const auto port = static_cast<std::uint16_t>(pick(rd));
      if (bindable(port)) return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

LoopbackControl startLoopbackControl(const testnode::ControlServer::Options& base,
                                     const std::vector<std::string>& hosts, bool ws, bool udp) {
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> tried = root ? hosts : std::vector<std::string>{"127.0.0.1"};
  LoopbackControl c;
  for (const auto& h : tried) {
    testnode::ControlServer::Options o = base;
    o.tcpListen = h + (root ? ":8603" : ":0");
    o.wsListen = ws ? h + (root ? ":443" : ":0") : "";
    if (udp) o.udpListen = h + ":0";
    auto server = std::make_unique<testnode::ControlServer>(std::move(o));
    if (auto st = server->start(); !st) {
      c.error = st.error().message();
      continue;
    }
    c.server = std::move(server);
    c.host = h;
    break;
  }
  if (c.server && !root) {
    zr::detail::setControlPortsForTesting(c.server->tcpPort(), ws ? c.server->wsPort() : 0);
  }
  return c;
}

void stopLoopbackControl(LoopbackControl& control) {
  if (control.server) control.server->stop();
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, zr::kWSPort);
}

}  // namespace testsupport
