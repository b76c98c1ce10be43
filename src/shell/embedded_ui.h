// src/shell/embedded_ui.h
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

// One file of the page carried in the program.
struct UiFile {
  std::string_view path;         // "/index.html", "/app.js", "/app.css", "/emoji.ttf"
  std::string_view contentType;  // with charset for text
  std::span<const std::uint8_t> bytes;
};

// The four files of the page, index first.
const std::vector<UiFile>& embeddedUiFiles();

// The file a request path names ("/" is the index), or null. Query and fragment are ignored.
const UiFile* findUiFile(std::string_view target);

}  // namespace shell
