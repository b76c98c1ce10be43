// src/shell/image.h
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace shell {

using Bytes = std::vector<std::uint8_t>;

// An RGBA picture, rows top to bottom, four bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  Bytes rgba;
};

// A PNG file (8-bit RGBA, no interlace). The encoder is our own so that both platforms share
// it; it stores the pixels uncompressed, which is fine for icons. None for an empty or
// inconsistent image.
std::optional<Bytes> encodePNG(const Image& image);

// An ICO file holding the image as one PNG entry; none when the PNG cannot be made.
std::optional<Bytes> icoFromImage(const Image& image);

// One entry of an ICO file: its width in pixels (256 for the byte 0) and its image bytes.
struct IcoEntry {
  int width = 0;
  std::span<const std::uint8_t> data;
};
// The entries of an ICO file, empty when the bytes are not one.
std::vector<IcoEntry> icoEntries(std::span<const std::uint8_t> ico);

}  // namespace shell
