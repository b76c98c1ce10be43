// src/shell/tray_icons.cpp
// The two tray icons, drawn by icons/make_tray_icons.py and carried in the executable.
#include "shell/tray.h"

#include "shell/incbin.h"
#include "shell/tray_icon_files.h"

#define OSTRELL_TRAY_ICON(name, file) \
  OSTRELL_INCBIN(OSTRELL_TRAY_SECTION, "ostrell_tray_" name, OSTRELL_TRAY_ICONS "/" file)

asm(OSTRELL_TRAY_ICON("on", "tray-connected.ico")     //
    OSTRELL_TRAY_ICON("off", "tray-disconnected.ico")  //
    ".text\n");

extern "C" const std::uint8_t ostrell_tray_on_begin[], ostrell_tray_on_end[];
extern "C" const std::uint8_t ostrell_tray_off_begin[], ostrell_tray_off_end[];

namespace shell {

const Bytes& trayIconICO(bool connected) {
  static const Bytes on(ostrell_tray_on_begin, ostrell_tray_on_end);
  static const Bytes off(ostrell_tray_off_begin, ostrell_tray_off_end);
  return connected ? on : off;
}

}  // namespace shell
