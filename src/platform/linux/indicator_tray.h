// src/platform/linux/indicator_tray.h
#pragma once

#include <memory>
#include <string>

#include "shell/tray.h"

namespace platform::linuxos {

// The tray as a StatusNotifier item with a dbusmenu menu (Ayatana AppIndicator), drawn on
// the GTK main loop that the desktop shell runs. Icons go to a private folder under
// $XDG_RUNTIME_DIR, because the item names its icon by file. id is the item's identifier.
std::shared_ptr<shell::TrayBackend> makeIndicatorTray(std::string id);

}  // namespace platform::linuxos
