// src/platform/linux/desktop_session.cpp
#include "platform/linux/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/atomic_file.h"
#include "common/user_dirs.h"

namespace platform::linuxos {
namespace {

constexpr std::string_view kRestoreArg = "--restore-system-proxy";

std::filesystem::path appFolder() {
  auto dir = common::userConfigDir();
  return dir ? *dir / "ZR VPN" : std::filesystem::path("ZR VPN");
}

common::Error sysError(std::string_view what, int err) { return common::Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

std::filesystem::path currentExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::string desktopExec(const std::string& exe, std::string_view arg) {
  // Inside the quotes ", `, $ and \ take a backslash; the value's own escaping then doubles
  // every backslash, and % is the field-code character.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" ";
  quoted += arg;
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::filesystem::path xdgLogonEntryPath() {
  auto dir = common::userConfigDir();
  return (dir ? *dir : std::filesystem::path(".")) / "autostart" / "ostrell-proxy-restore.desktop";
}

app::Ports::LogonEntry xdgLogonEntry(std::filesystem::path exe) {
  app::Ports::LogonEntry e;
  e.arm = [exe]() -> common::Status {
    if (exe.empty()) return common::Error("the running executable is unknown");
    const auto path = xdgLogonEntryPath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return common::Errorf("mkdir {}: {}", path.parent_path().string(), ec.message());
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=Ostrell: restore proxy settings\nExec=" +
        desktopExec(std::filesystem::absolute(exe).string(), kRestoreArg) +
        "\nNoDisplay=true\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return common::writeFileAtomic(path, entry);
  };
  e.disarm = []() -> common::Status {
    const auto path = xdgLogonEntryPath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path.string(), errno);
    return {};
  };
  return e;
}

// ---- the running-instance mark ----

common::Result<std::unique_ptr<InstanceMark>> InstanceMark::acquire() {
  const auto dir = appFolder();
  if (auto st = common::createPrivateDirs(dir); !st) return std::move(st).error();
  const auto path = dir / "app.running";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open " + path.string(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("lock " + path.string(), err);
  }
  return std::unique_ptr<InstanceMark>(new InstanceMark(fd));
}

InstanceMark::~InstanceMark() { ::close(fd_); }

bool instanceRunning() {
  const auto path = appFolder() / "app.running";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// ---- the session-end watcher ----

struct SessionEndWatcher::State {
  std::function<void()> onSessionEnd, thenQuit;
  int sigfd = -1, stopfd = -1;
  sd_bus* bus = nullptr;
  std::atomic<bool> running{false};
  bool logind = false;
  std::thread thread;

  ~State() {
    if (bus) sd_bus_flush_close_unref(bus);
    if (sigfd >= 0) ::close(sigfd);
    if (stopfd >= 0) ::close(stopfd);
  }

  // The sender must be whoever owns logind's name now: sd-bus compares a match's sender as
  // text, so a well-known name in the match itself would never equal a message's sender.
  static bool fromLogind(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) return false;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(sd_bus_message_get_bus(m), "org.freedesktop.login1", SD_BUS_CREDS_UNIQUE_NAME, &creds) < 0) {
      return false;
    }
    const char* owner = nullptr;
    const bool same = sd_bus_creds_get_unique_name(creds, &owner) >= 0 && owner && std::strcmp(owner, sender) == 0;
    sd_bus_creds_unref(creds);
    return same;
  }

  static int onPrepare(sd_bus_message* m, void* user, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) >= 0 && starting && fromLogind(m)) {
      static_cast<State*>(user)->onSessionEnd();
    }
    return 0;
  }

  void loop() {
    running = true;
    while (true) {
      // What sd-bus has queued already is handled first: with a queue it asks for no POLLIN.
      int events = 0;
      if (bus) {
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r >= 0) events = sd_bus_get_events(bus);
        if (r < 0 || events < 0) {
          // The bus went away: only the signals are left to watch.
          sd_bus_flush_close_unref(bus);
          bus = nullptr;
        }
      }
      pollfd fds[3] = {{stopfd, POLLIN, 0}, {sigfd, POLLIN, 0}, {-1, 0, 0}};
      nfds_t n = 2;
      if (bus) {
        fds[2].fd = sd_bus_get_fd(bus);
        fds[2].events = static_cast<short>(events);
        n = 3;
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (sigfd >= 0 && (fds[1].revents & POLLIN)) {
        signalfd_siginfo si{};
        if (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          onSessionEnd();
          if (thenQuit) thenQuit();
        }
      }
    }
    running = false;
  }
};

common::Result<std::unique_ptr<SessionEndWatcher>> SessionEndWatcher::start(std::function<void()> onSessionEnd,
                                                                            std::function<void()> thenQuit,
                                                                            Options o) {
  auto s = std::make_shared<State>();
  s->onSessionEnd = std::move(onSessionEnd);
  s->thenQuit = std::move(thenQuit);
  s->stopfd = ::eventfd(0, EFD_CLOEXEC);
  if (s->stopfd < 0) return sysError("eventfd", errno);
  if (o.signals) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    s->sigfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (s->sigfd < 0) return sysError("signalfd", errno);
  }
  // Without a reachable bus only the signals are watched.
  sd_bus* bus = nullptr;
  int r = 0;
  if (o.busAddress.empty()) {
    r = sd_bus_open_system(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0) {
    if ((r = sd_bus_set_address(bus, o.busAddress.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
      r = sd_bus_start(bus);
    }
  }
  if (r >= 0 && bus) {
    r = sd_bus_match_signal(bus, nullptr, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForShutdown", &State::onPrepare, s.get());
  }
  if (r >= 0 && bus) {
    s->bus = bus;
    s->logind = true;
  } else if (bus) {
    sd_bus_unref(bus);
  }
  s->thread = std::thread([s] { s->loop(); });
  return std::unique_ptr<SessionEndWatcher>(new SessionEndWatcher(s));
}

SessionEndWatcher::~SessionEndWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(s_->stopfd, &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
}

bool SessionEndWatcher::running() const { return s_->running; }
bool SessionEndWatcher::listeningToLogind() const { return s_->logind; }

}  // namespace platform::linuxos
