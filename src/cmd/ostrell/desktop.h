// src/cmd/ostrell/desktop.h
// The desktop program's ties to this platform's desktop: the running marker, the zr scheme,
// start with the session, the session's end. One implementation per platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "shell/tray.h"

namespace desktop {

class Integration {
 public:
  Integration();
  ~Integration();
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  // The marker that tells the restore-only run that an instance runs; held until this object
  // goes. A failure is a diagnostics line.
  void markAppRunning();
  // Rewritten at every start, so that links reach the executable where it is now.
  common::Status registerURLScheme();
  bool autostartEnabled();
  common::Status setAutostart(bool on);
  // At start-up: autostart, when on, is brought to its current form with this executable.
  void migrateAutostart();
  // A window hidden at start-up must be able to come back through the tray.
  bool canStartHidden();
  // onEnd puts the system proxy back when the session ends; quit ends the program after a
  // signal that asks for it. The watcher lives as long as this object.
  common::Status startSessionEndWatcher(std::function<void()> onEnd, std::function<void()> quit);
  bool sessionEndWatcherRunning();
  // A start that failed: the text on standard error, and where nobody can read that (a
  // program started from the desktop), in a message box.
  void reportFatal(const std::string& text);
  // This desktop's notification-area icon.
  std::shared_ptr<shell::TrayBackend> trayBackend();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace desktop
