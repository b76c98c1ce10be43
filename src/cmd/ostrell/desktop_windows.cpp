// Desktop integration on Windows: the named mutex, the registry's zr: scheme and Run value
// (migrated from the scheduled task of older versions), the hidden session-end window.
#include "desktop.h"

#include <iostream>

#include "app/diagnostics.h"
#include "platform/windows/desktop_integration.h"
#include "platform/windows/notify_tray.h"
#include "platform/windows/proxy_settings.h"
#include "platform/windows/win_util.h"

namespace desktop {

struct Integration::State {
  std::shared_ptr<void> mark;
  std::unique_ptr<platform::windows::SessionEndWindow> watcher;
  platform::windows::Autostart autostart{platform::windows::currentExecutable()};
};

Integration::Integration() : s_(std::make_unique<State>()) {}
Integration::~Integration() = default;

void Integration::markAppRunning() {
  if (auto m = platform::windows::markAppRunning()) s_->mark = std::move(*m);
  else app::appendLocalDiagnostic("app running marker not created: {}", m.error().message());
}

common::Status Integration::registerURLScheme() {
  return platform::windows::registerURLScheme(platform::windows::currentExecutable());
}

bool Integration::autostartEnabled() { return s_->autostart.enabled(); }
common::Status Integration::setAutostart(bool on) { return s_->autostart.set(on); }
void Integration::migrateAutostart() { s_->autostart.migrate(); }

// The notification area is always there to bring the window back.
bool Integration::canStartHidden() { return true; }

// Windows ends the process itself after the session-end message.
common::Status Integration::startSessionEndWatcher(std::function<void()> onEnd, std::function<void()>) {
  auto w = platform::windows::SessionEndWindow::start(std::move(onEnd));
  if (!w) return std::move(w).error();
  s_->watcher = std::move(*w);
  return {};
}

void Integration::reportFatal(const std::string& text) {
  std::cerr << text << std::endl;
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    ::MessageBoxW(nullptr, platform::windows::widen(text).c_str(), L"Ostrell", MB_OK | MB_ICONERROR);
  }
}

bool Integration::sessionEndWatcherRunning() { return s_->watcher && s_->watcher->running(); }

std::shared_ptr<shell::TrayBackend> Integration::trayBackend() { return platform::windows::NotifyTray::create(); }

}  // namespace desktop
