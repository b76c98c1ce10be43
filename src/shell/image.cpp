// src/shell/image.cpp
#include "shell/image.h"

#include <array>
#include <string_view>

namespace shell {
namespace {

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (auto b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void putBE32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void putLE16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putLE32(Bytes& out, std::uint32_t v) {
  putLE16(out, v & 0xFFFF);
  putLE16(out, v >> 16);
}
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

void chunk(Bytes& out, std::string_view type, std::span<const std::uint8_t> body) {
  putBE32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  putBE32(out, crc32(std::span(out).subspan(start)));
}

// A zlib stream of stored (uncompressed) deflate blocks.
Bytes zlibStored(std::span<const std::uint8_t> raw) {
  Bytes z{0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    putLE16(z, static_cast<std::uint32_t>(n));
    putLE16(z, static_cast<std::uint32_t>(~n & 0xFFFF));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (auto c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(z, (b << 16) | a);
  return z;
}

}  // namespace

std::optional<Bytes> encodePNG(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 65535 || image.height > 65535) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  if (image.rgba.size() != stride * static_cast<std::size_t>(image.height)) return std::nullopt;
  Bytes raw;
  raw.reserve((stride + 1) * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // filter: none
    const auto row = image.rgba.begin() + static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(y));
    raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(stride));
  }
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  putBE32(ihdr, static_cast<std::uint32_t>(image.width));
  putBE32(ihdr, static_cast<std::uint32_t>(image.height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", {});
  return png;
}

std::optional<Bytes> icoFromImage(const Image& image) {
  auto png = encodePNG(image);
  if (!png) return std::nullopt;
  Bytes ico;
  putLE16(ico, 0);
  putLE16(ico, 1);
  putLE16(ico, 1);
  ico.push_back(image.width >= 256 ? 0 : static_cast<std::uint8_t>(image.width));
  ico.push_back(image.height >= 256 ? 0 : static_cast<std::uint8_t>(image.height));
  ico.push_back(0);
  ico.push_back(0);
  putLE16(ico, 1);
  putLE16(ico, 32);
  putLE32(ico, static_cast<std::uint32_t>(png->size()));
  putLE32(ico, 22);
  ico.insert(ico.end(), png->begin(), png->end());
  return ico;
}

std::vector<IcoEntry> icoEntries(std::span<const std::uint8_t> ico) {
  std::vector<IcoEntry> out;
  if (ico.size() < 6 || le16(&ico[0]) != 0 || le16(&ico[2]) != 1) return out;
  const std::size_t n = le16(&ico[4]);
  if (ico.size() < 6 + 16 * n) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = &ico[6 + 16 * i];
    const std::size_t size = le32(e + 8), offset = le32(e + 12);
    if (offset > ico.size() || size > ico.size() - offset) return {};
    out.push_back({e[0] == 0 ? 256 : e[0], ico.subspan(offset, size)});
  }
  return out;
}

}  // namespace shell
