// tests/support/test_support.cpp
#include "support/test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "zr/control_channel.h"
#include "zr/ws_client.h"

namespace testsupport {

// Gives tests what they need from the machine: environment variables, temporary folders, child
// processes, and loopback addresses and ports. openSocket and closeSocket hide the difference
// between Winsock and POSIX sockets, so the port helpers below are written once. A ChildProcess
// pairs a forked process with a pipe for its output; its exit status is collected in one place and
// remembered. startLoopbackControl may change the client's ports for the whole process, so
// stopLoopbackControl has to follow it.
std::filesystem::path certsDir() { return OSTRELL_TEST_CERTS; }
std::filesystem::path fixturesDir() { return OSTRELL_FIXTURES; }

#ifdef _WIN32
namespace {
struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
std::intptr_t openSocket(int family) {
  // A function-local static, so WSAStartup runs once, before the first socket is made.
  static Winsock winsock;
  const SOCKET s = ::socket(family, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}
void closeSocket(std::intptr_t fd) { ::closesocket(static_cast<SOCKET>(fd)); }
}  // namespace

void setEnv(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
// An empty value removes the variable.
void unsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
namespace {
// Close-on-exec keeps child processes from inheriting the socket; otherwise a child could keep a
// port bound after its owner here is gone.
std::intptr_t openSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void closeSocket(std::intptr_t fd) { ::close(static_cast<int>(fd)); }
}  // namespace

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }
#endif

void trustTestCA() { setEnv("SSL_CERT_FILE", (certsDir() / "ca.pem").string()); }

std::filesystem::path makeTempDir(const std::string& prefix) {
#ifndef _WIN32
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
  }
  return tmpl;
#else
  std::random_device rd;
  for (;;) {
    const auto dir = std::filesystem::temp_directory_path() /
                     (prefix + "-" + std::to_string(rd()) + std::to_string(rd() % 1000));
    std::error_code ec;
    // Returns false without an error when the folder already exists; the loop then tries another
    // name.
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) throw std::filesystem::filesystem_error("create temporary folder", dir, ec);
  }
#endif
}

#ifndef _WIN32

ChildProcess::ChildProcess(std::vector<std::string> argv, bool withStderr) {
  int pipefd[2] = {-1, -1};
  // The copies made by dup2 lose the close-on-exec flag, so the new program keeps its output but
  // not the original pipe ends.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) pipefd[0] = pipefd[1] = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (pipefd[1] >= 0) ::dup2(pipefd[1], STDOUT_FILENO);
    if (pipefd[1] >= 0 && withStderr) ::dup2(pipefd[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent must drop its write end, or read would never report the end of output after the
  // child exits.
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  out_ = pipefd[0];
}

ChildProcess::~ChildProcess() {
  if (out_ >= 0) ::close(out_);
  // Once exit_ is set the process has been reaped and its number may belong to another, so it must
  // not be signalled.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows about one second (50 × 20 ms) for a voluntary exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

// waitpid hands out an exit status only once, so the first success is stored and later calls
// answer from exit_. With WNOHANG, false means the child is still running or can't be waited for.
bool ChildProcess::reap(int options) {
  if (exit_) return true;
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, options) != pid_) return false;
  // A child ended by SIGTERM, signal 15, is reported as 143.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the clock, so even a zero timeout notices one that has already
  // exited.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_;
}

// Consumes output as it searches: lines before the match are discarded, so later calls can't find
// them. Lines after the match stay in buffered_ for the next call.
std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0) {
    // Complete lines already buffered are searched before the deadline is checked. An unfinished
    // line waits for the rest of its text.
    for (std::size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";  // the child closed its output: it has gone
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  return "";
}

std::uint16_t startPortServer(std::unique_ptr<ChildProcess>& child, std::vector<std::string> argv) {
  argv.push_back("--port");
  argv.push_back("0");
  child = std::make_unique<ChildProcess>(std::move(argv));
  // The prefix is already removed: "PORT 4711" leaves "4711" for stoi.
  const auto port = child->waitForLine("PORT ");
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
}
#endif

bool waitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A colon appears only in IPv6 addresses. Each attempt opens a new socket, because one whose
    // connect failed can't be reused portably.
    const auto fd = openSocket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET);
    int rc = -1;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      // connect blocks, and the deadline is checked only between attempts, so a call can last
      // longer than timeout.
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    closeSocket(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

namespace {

// 127.77.1.1–32 serve fixed ports; 127.77.2.1–32 are held closed. Nothing else on a machine
// uses them, and the test certificate names the first set.
constexpr int kReservedCount = 32;

std::vector<std::string> reserved(int block) {
  std::random_device rd;
  const int start = static_cast<int>(rd() % kReservedCount);
  std::vector<std::string> out;
  for (int i = 0; i < kReservedCount; ++i) {
    // Wraps around so that each address appears exactly once: a start of 31 gives 32, then 1, 2
    // and so on up to 31.
    out.push_back("127.77." + std::to_string(block) + "." + std::to_string(1 + (start + i) % kReservedCount));
  }
  return out;
}

}  // namespace

std::vector<std::string> serverLoopbacks() { return reserved(1); }

ClosedPort::ClosedPort(std::string host, std::uint16_t port) {
  const auto hosts = host.empty() ? reserved(2) : std::vector<std::string>{host};
  for (const auto& h : hosts) {
    const auto fd = openSocket(AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // An address that can't be parsed or bound is skipped. If none works, fd_ stays -1 and ok()
    // returns false.
    if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeSocket(fd);
      continue;
    }
    // Reads back the bound address, since port 0 was replaced by one the system chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    fd_ = fd;
    host_ = h;
    port_ = ntohs(a.sin_port);
    return;
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) closeSocket(fd_);
}

#ifndef _WIN32
common::Result<testnode::ControlServer::Options> tlsSimulatorOptions(std::string_view accountsJson) {
  auto accounts = testnode::Accounts::parse(accountsJson);
  if (!accounts) return std::move(accounts).error();
  testnode::ControlServer::Options o;
  o.accounts = *accounts;
  o.certFile = certsDir() / "server.pem";
  o.keyFile = certsDir() / "server.key";
  return o;
}

LoopbackControl startLoopbackControl(const testnode::ControlServer::Options& base, bool ws, bool udp) {
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> tried = root ? serverLoopbacks() : std::vector<std::string>{"127.0.0.1"};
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

// Also works when no server was started; the ports are reset either way.
void stopLoopbackControl(LoopbackControl& control) {
  if (control.server) control.server->stop();
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, zr::kWSPort);
}
#endif

}  // namespace testsupport
