// src/cmd/ostrell/desktop_tray.cpp
#include "desktop_tray.h"

#include <boost/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"

namespace desktop {

void installTray(app::Ports& ports, std::shared_ptr<shell::TrayBackend> backend, TrayLinks links) {
  shell::Tray::Hooks hooks;
  hooks.emit = [app = links.app](std::string_view name, std::string_view payload) {
    if (auto* a = app()) a->emit(name, payload);
  };
  hooks.showWindow = links.showWindow;
  hooks.quit = links.quit;
  // The tray library going away can be the session ending; without the watcher this is
  // the last chance to put the proxy settings back.
  hooks.exited = [app = links.app, running = links.sessionEndWatcherRunning] {
    auto* a = app();
    if (a && !(running && running())) a->releaseSystemProxyForSessionEnd(false);
  };
  auto tray = std::make_shared<shell::Tray>(std::move(backend), std::move(hooks));
  ports.startTray = [tray, dispatcher = links.dispatcher] {
    if (auto* d = dispatcher()) {
      d->add("SetTrayMenu", [tray](const boost::json::array& args) -> common::Result<std::string> {
        auto menu = shell::decodeTrayMenu(args);
        if (!menu) return menu.error();
        tray->setMenu(menu->first, std::move(menu->second));
        return std::string("null");
      });
    }
    tray->start();
  };
  ports.stopTray = [tray] { tray->stop(); };
  ports.trayConnected = [tray](bool connected) { tray->setConnected(connected); };
  ports.trayProxyAddress = [tray](std::string_view address) { tray->setProxyAddress(std::string(address)); };
}

}  // namespace desktop
