// src/cmd/ostrell/desktop_tray.h
#pragma once

#include <functional>
#include <memory>

#include "app/ports.h"
#include "shell/tray.h"

namespace app {
class App;
class Dispatcher;
}  // namespace app

namespace desktop {

struct TrayLinks {
  std::function<app::App*()> app;                // null before it exists and while it goes
  std::function<app::Dispatcher*()> dispatcher;  // where "SetTrayMenu" is bound at start
  std::function<void()> showWindow;              // show, restore, tell the page
  std::function<void()> quit;                    // the application's quit
  std::function<bool()> sessionEndWatcherRunning;
};

// Puts the tray behind the application's tray ports: started by the start-up hook (which
// also binds "SetTrayMenu"), stopped once, fed by the status events and the proxy runtime.
void installTray(app::Ports& ports, std::shared_ptr<shell::TrayBackend> backend, TrayLinks links);

}  // namespace desktop
