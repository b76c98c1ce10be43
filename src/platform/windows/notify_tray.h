// src/platform/windows/notify_tray.h
#pragma once

#include "common/win32.h"

#include <shellapi.h>

#include <functional>
#include <memory>

#include "shell/tray.h"

namespace platform::windows {

// The tray as a notification-area icon (Shell_NotifyIconW) owned by a hidden window on the
// tray's own thread, with a popup menu built afresh from the items each time it opens.
class NotifyTray : public shell::TrayBackend {
 public:
  // Shell_NotifyIconW itself unless given (tests record the calls).
  using Notify = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
  static std::shared_ptr<NotifyTray> create(Notify notify = {});

  // The window that owns the icon (null until the tray runs); clicks on the icon and menu
  // commands arrive as its messages.
  virtual HWND window() const = 0;
  // The popup menu as it would open now (the caller destroys it).
  virtual HMENU buildMenu() = 0;
  // The menu command of an item.
  static constexpr UINT commandOf(Item item) { return kFirstCommand + static_cast<UINT>(item); }
  static constexpr UINT kCallbackMessage = WM_APP + 1;

 private:
  static constexpr UINT kFirstCommand = 1000;
};

}  // namespace platform::windows
