// src/platform/linux/unix_pipe.cpp
#include "platform/linux/unix_pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "svcipc/protocol.h"
#include "svcipc/service.h"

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
      ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    return common::Error::wrapping(errnoError(e), "listen " + path + ": " + errnoError(e).message());
  }
  auto l = std::unique_ptr<UnixPipeListener>(new UnixPipeListener(fd, path));
  l->spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return l;
}

UnixPipeListener::~UnixPipeListener() {
  Close();
  ::close(fd_);
  if (spare_ >= 0) ::close(spare_);
}

common::Result<std::shared_ptr<svcipc::Conn>> UnixPipeListener::Accept() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return socketConn(c);
    const int e = errno;
    if (closed_) return common::Error(common::ErrClosed, "listener closed");
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS) {
      // With no descriptor left, the spare one lets the waiting connection be taken and
      // closed, so the queue keeps moving instead of filling with clients nobody answers.
      // accept fails so whether or not a client waits: shed only one that does.
      pollfd waiting{fd_, POLLIN, 0};
      if ((e == EMFILE || e == ENFILE) && spare_ >= 0 && ::poll(&waiting, 1, 0) == 1) {
        ::close(spare_);
        const int shed = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) ::close(shed);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (shed >= 0) return common::Error(svcipc::ErrAcceptShed, "accept: " + errnoError(e).message());
      }
      return common::Error(svcipc::ErrAcceptTransient, "accept: " + errnoError(e).message());
    }
    return errnoError(e);
  }
}

void UnixPipeListener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
  path_.clear();
}

namespace {

bool inGroup(const ucred& cred, gid_t group, int fd) {
  if (cred.gid == group) return true;
  // The peer's supplementary groups as they were when it connected.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 16);
  }
  return false;
}

std::optional<gid_t> groupID(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group g{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return g.gr_gid;
}

}  // namespace

svcipc::PeerIdentity unixPeerIdentity(std::string group) {
  // Looked up once: with its descriptors used up the service could not read /etc/group. A
  // group made later (the package's) is looked up again until it is found.
  auto known = std::make_shared<std::optional<gid_t>>(groupID(group));
  return [group, known](svcipc::Conn& conn) -> common::Result<svcipc::Peer> {
    auto* s = dynamic_cast<SocketConn*>(&conn);
    if (s == nullptr) return common::Error("not a service socket");
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(s->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return common::Wrap(errnoError(errno), "peer credentials: {}");
    }
    if (cred.pid <= 0) return common::Error("peer credentials: no peer process");
    svcipc::Peer p;
    p.user = std::to_string(cred.uid);
    const std::optional<gid_t> gid = *known ? *known : groupID(group);
    p.allowed = cred.uid == 0 || (gid && inGroup(cred, *gid, s->fd()));
    if (!p.allowed) {
      p.refusal = fmt::format("служба ostrell: пользователю {} не разрешено управлять туннелем — нужна группа {}", cred.uid,
                              group.empty() ? "root" : group);
    }
    // A process belongs to the user whose uid owns its /proc entry.
    p.ownsProcess = [uid = cred.uid](std::uint32_t pid) {
      struct stat st {};
      return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
    };
    return p;
  };
}

}  // namespace platform::linuxos
