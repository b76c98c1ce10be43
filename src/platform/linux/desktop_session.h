// src/platform/linux/desktop_session.h
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/ports.h"
#include "common/error.h"

namespace platform::linuxos {

// The one-shot logon entry: an XDG autostart entry ostrell-proxy-restore.desktop that runs
// `"<exe>" --restore-system-proxy` at the next desktop login (the run removes it, as
// Windows removes a RunOnce value).
app::Ports::LogonEntry xdgLogonEntry(std::filesystem::path exe);
std::filesystem::path xdgLogonEntryPath();
// The Exec line's value for exe (quoted and escaped as desktop entries require).
std::string desktopExec(const std::string& exe, std::string_view arg);
// The running executable (/proc/self/exe).
std::filesystem::path currentExecutable();

// The application's running-instance mark: a lock on "ZR VPN/app.running" held while it
// lives, so that a restore-only start can tell that the settings have an owner.
class InstanceMark {
 public:
  static common::Result<std::unique_ptr<InstanceMark>> acquire();
  ~InstanceMark();
  InstanceMark(const InstanceMark&) = delete;
  InstanceMark& operator=(const InstanceMark&) = delete;

 private:
  explicit InstanceMark(int fd) : fd_(fd) {}
  int fd_;
};
bool instanceRunning();

// The end of the desktop session: SIGTERM or SIGHUP (what a logout sends), and logind's
// PrepareForShutdown(true) on the system bus (or busAddress). onSessionEnd runs on the
// watcher's thread; after a signal, thenQuit runs too. The signals must be blocked in every
// thread of the process (start the watcher before other threads, or block them first).
class SessionEndWatcher {
 public:
  struct Options {
    bool signals = true;
    std::string busAddress;  // empty: the system bus; unreachable is not an error
  };
  static common::Result<std::unique_ptr<SessionEndWatcher>> start(std::function<void()> onSessionEnd,
                                                                  std::function<void()> thenQuit, Options o);
  ~SessionEndWatcher();
  bool running() const;
  bool listeningToLogind() const;

  struct State;

 private:
  explicit SessionEndWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform::linuxos
