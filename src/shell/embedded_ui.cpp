// The built page, carried in the executable.
#include "shell/embedded_ui.h"

#include "shell/embedded_ui_files.h"
#include "shell/incbin.h"

#define OSTRELL_UI_BLOB(name, file) OSTRELL_INCBIN(OSTRELL_UI_SECTION, "ostrell_ui_" name, OSTRELL_UI_DIST "/" file)

asm(OSTRELL_UI_BLOB("index", "index.html")  //
    OSTRELL_UI_BLOB("js", "app.js")         //
    OSTRELL_UI_BLOB("css", "app.css")       //
    OSTRELL_UI_BLOB("font", "emoji.ttf")    //
    ".text\n");

extern "C" const std::uint8_t ostrell_ui_index_begin[], ostrell_ui_index_end[];
extern "C" const std::uint8_t ostrell_ui_js_begin[], ostrell_ui_js_end[];
extern "C" const std::uint8_t ostrell_ui_css_begin[], ostrell_ui_css_end[];
extern "C" const std::uint8_t ostrell_ui_font_begin[], ostrell_ui_font_end[];

namespace shell {

const std::vector<UiFile>& embeddedUiFiles() {
  static const std::vector<UiFile> files = {
      {"/index.html", "text/html; charset=utf-8", {ostrell_ui_index_begin, ostrell_ui_index_end}},
      {"/app.js", "text/javascript; charset=utf-8", {ostrell_ui_js_begin, ostrell_ui_js_end}},
      {"/app.css", "text/css; charset=utf-8", {ostrell_ui_css_begin, ostrell_ui_css_end}},
      {"/emoji.ttf", "font/ttf", {ostrell_ui_font_begin, ostrell_ui_font_end}},
  };
  return files;
}

const UiFile* findUiFile(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target == "/") target = "/index.html";
  for (const auto& f : embeddedUiFiles()) {
    if (f.path == target) return &f;
  }
  return nullptr;
}

}  // namespace shell
