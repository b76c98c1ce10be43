// src/platform/linux/unix_pipe.cpp
#include "platform/linux/unix_pipe.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "svcipc/protocol.h"

namespace platform::linuxos {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(20);
constexpr auto kBusyWait = std::chrono::seconds(2);

common::Error errnoError(int e) { return common::FromErrorCode(std::error_code(e, std::system_category())); }

class SocketConn : public svcipc::Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  common::Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_) return closedError();
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (closed_ && n == 0) return closedError();
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (closed_) return closedError();
      if (errno == ECONNRESET) return std::size_t{0};
      return errnoError(errno);
    }
  }

  common::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return closedError();
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed_) return closedError();
        return errnoError(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The descriptor stays open until the object goes, so a blocked reader on another thread
  // never sees it reused; shutdown wakes that reader.
  common::Status Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  int fd() const { return fd_; }

 private:
  static common::Error closedError() { return common::Error(common::ErrClosed, "file already closed"); }
  int fd_;
  std::atomic<bool> closed_{false};
};

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

}  // namespace

std::shared_ptr<svcipc::Conn> socketConn(int fd) { return std::make_shared<SocketConn>(fd); }

long peerUID(svcipc::Conn& conn) {
  auto* s = dynamic_cast<SocketConn*>(&conn);
  if (s == nullptr) return -1;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(s->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

svcipc::Dialer unixPipeDialer(std::string path) {
  return [path]() -> common::Result<std::shared_ptr<svcipc::Conn>> {
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return common::Wrap(errnoError(ENAMETOOLONG), "служба ostrell: {}");
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    int fd = -1;
    for (;;) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return common::Wrap(errnoError(errno), "служба ostrell: {}");
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
      const int e = errno;
      ::close(fd);
      if (e == ENOENT || e == ECONNREFUSED) return common::Error(svcipc::ErrServiceNotRunning);
      // A full backlog is the busy pipe of the other platform.
      if (e == EAGAIN && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kBusyRetry);
        continue;
      }
      return common::Wrap(errnoError(e), "служба ostrell: {}");
    }
    auto conn = std::make_shared<SocketConn>(fd);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return common::Wrap(errnoError(errno), "служба ostrell: не удалось прочитать владельца канала: {}");
    }
    if (cred.pid == 0) {
      return common::Errorf("служба ostrell: владелец канала не определён: {}", "no peer credentials");
    }
    if (cred.uid != 0) return common::Error(svcipc::ErrPipeNotSystem);
    return std::shared_ptr<svcipc::Conn>(std::move(conn));
  };
}

common::Result<std::unique_ptr<UnixPipeListener>> UnixPipeListener::Listen(const std::string& path) {
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return errnoError(ENAMETOOLONG);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return common::Wrap(errnoError(errno), "mkdir: {}");
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return common::Error::wrapping(errnoError(e), "listen " + path + ": " + errnoError(e).message());
  }
  return std::unique_ptr<UnixPipeListener>(new UnixPipeListener(fd, path));
}

UnixPipeListener::~UnixPipeListener() {
  Close();
  ::close(fd_);
}

common::Result<std::shared_ptr<svcipc::Conn>> UnixPipeListener::Accept() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return socketConn(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errnoError(errno);
  }
}

void UnixPipeListener::Close() {
  if (path_.empty()) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace platform::linuxos
