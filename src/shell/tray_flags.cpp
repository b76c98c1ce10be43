// src/shell/tray_flags.cpp
#include "shell/tray_flags.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace shell {
namespace {

// Decodes one UTF-8 character at s[i] and advances i; a broken sequence reads as U+FFFD
// and takes one byte.
char32_t nextChar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const std::size_t n = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (x & 0x3F);
  }
  i += n + 1;
  return c;
}

// Letters and decimal digits of every script, told apart from the punctuation, symbols,
// emoji, marks and format characters that node names put before their text. Outside these
// ranges of non-letters, a character above Latin-1 counts as a letter.
bool isLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c < 0x100) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotLetters[] = {
      {0x02C2, 0x02C5}, {0x02D2, 0x02DF}, {0x0300, 0x036F}, {0x037E, 0x037E}, {0x0387, 0x0387},
      {0x0482, 0x0489}, {0x055A, 0x055F}, {0x0589, 0x058A}, {0x05BE, 0x05BE}, {0x0600, 0x060F},
      {0x061B, 0x061F}, {0x066A, 0x066D}, {0x06D4, 0x06D4}, {0x0964, 0x0965}, {0x0E3F, 0x0E3F},
      {0x10FB, 0x10FB}, {0x1680, 0x1680}, {0x2000, 0x2070}, {0x2074, 0x207E}, {0x2080, 0x208E},
      {0x20A0, 0x20FF}, {0x2100, 0x2101}, {0x2103, 0x2106}, {0x2108, 0x2109}, {0x2114, 0x2114},
      {0x2116, 0x2118}, {0x211E, 0x2123}, {0x2125, 0x2125}, {0x2127, 0x2127}, {0x2129, 0x2129},
      {0x212E, 0x212E}, {0x213A, 0x213B}, {0x2140, 0x2144}, {0x214A, 0x214D}, {0x214F, 0x2182},
      {0x2185, 0x2BFF}, {0x2CE5, 0x2CEA}, {0x2CF9, 0x2CFF}, {0x2E00, 0x2E7F}, {0x2E80, 0x2FFF},
      {0x3000, 0x3004}, {0x3007, 0x3030}, {0x3036, 0x303A}, {0x303D, 0x303F}, {0x3099, 0x309C},
      {0x30A0, 0x30A0}, {0x30FB, 0x30FB}, {0x3190, 0x319F}, {0x31C0, 0x31EF}, {0x3200, 0x33FF},
      {0x4DC0, 0x4DFF}, {0xA490, 0xA4CF}, {0xA4FE, 0xA4FF}, {0xA60D, 0xA60F}, {0xA700, 0xA716},
      {0xA720, 0xA721}, {0xA789, 0xA78A}, {0xD800, 0xF8FF}, {0xFB29, 0xFB29}, {0xFD3E, 0xFD3F},
      {0xFDFC, 0xFDFF}, {0xFE00, 0xFE6F}, {0xFEFF, 0xFEFF}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20},
      {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFFF}, {0x10100, 0x1013F}, {0x1D000, 0x1D3FF},
      {0x1EC70, 0x1ECBF}, {0x1F000, 0x1FBEF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : kNotLetters) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!isSpace(nextChar(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // The end is found by walking forward: UTF-8 is read in one direction only here.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = nextChar(s, i);
    if (!isSpace(c)) end = i;
  }
  return s.substr(0, end);
}

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kWhite{255, 255, 255};

Image filled(Rgb c) {
  Image img{16, 16, Bytes(16 * 16 * 4)};
  for (std::size_t p = 0; p < 256; ++p) {
    img.rgba[p * 4] = c.r;
    img.rgba[p * 4 + 1] = c.g;
    img.rgba[p * 4 + 2] = c.b;
    img.rgba[p * 4 + 3] = 255;
  }
  return img;
}

void paint(Image& img, int x0, int x1, int y0, int y1, Rgb c) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      auto* p = &img.rgba[static_cast<std::size_t>(y * 16 + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// Bands are 0–4, 5–10 and 11–15.
Image rowBands(Rgb a, Rgb b, Rgb c) {
  Image img = filled(a);
  paint(img, 0, 15, 5, 10, b);
  paint(img, 0, 15, 11, 15, c);
  return img;
}
Image columnBands(Rgb a, Rgb b, Rgb c) {
  Image img = filled(a);
  paint(img, 5, 10, 0, 15, b);
  paint(img, 11, 15, 0, 15, c);
  return img;
}
Image cross(Rgb c, int x0, int x1, int y0, int y1) {
  Image img = filled(kWhite);
  paint(img, x0, x1, 0, 15, c);
  paint(img, 0, 15, y0, y1, c);
  return img;
}

}  // namespace

std::string cleanTrayLabel(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t next = i;
    if (isLetterOrDigit(nextChar(name, next))) break;
    i = next;
  }
  return std::string(trimUnicodeSpace(name.substr(i)));
}

std::string countryFromLabel(std::string_view name) {
  const std::string_view s = trimUnicodeSpace(name);
  std::size_t i = 0;
  if (!s.empty()) {
    const char32_t a = nextChar(s, i);
    if (a >= 0x1F1E6 && a <= 0x1F1FF && i < s.size()) {
      const char32_t b = nextChar(s, i);
      if (b >= 0x1F1E6 && b <= 0x1F1FF) {
        return {static_cast<char>(a - 0x1F1A5), static_cast<char>(b - 0x1F1A5)};
      }
    }
  }
  for (i = 0; i < name.size();) {
    const char32_t c = nextChar(name, i);
    if (c == 0x1F3F3) return "WHITE";
    if (c == 0x1F3F4) return name.find("\u2620") != std::string_view::npos ? "PIRATE" : "GB";
  }
  return "";
}

std::optional<Image> drawFlag(std::string_view key) {
  if (key == "RU") return rowBands(kWhite, {0, 57, 166}, {213, 43, 30});
  if (key == "NL") return rowBands({174, 28, 40}, kWhite, {33, 70, 139});
  if (key == "DE") return rowBands({0, 0, 0}, {221, 0, 0}, {255, 206, 0});
  if (key == "FR") return columnBands({0, 85, 164}, kWhite, {239, 65, 53});
  if (key == "US") {
    Image img = filled({178, 34, 52});
    for (int y : {2, 6, 10, 14}) paint(img, 0, 15, y, y + 1, kWhite);
    paint(img, 0, 6, 0, 7, {60, 59, 110});
    return img;
  }
  if (key == "GB") return cross({207, 20, 43}, 6, 9, 6, 9);
  if (key == "FI") return cross({0, 53, 128}, 4, 6, 6, 8);
  if (key == "WHITE") return filled({224, 228, 234});
  if (key == "PIRATE") return filled({38, 38, 46});
  return std::nullopt;
}

std::optional<Bytes> nodeFlagICO(std::string_view name) {
  const std::string key = countryFromLabel(name);
  if (key.empty()) return std::nullopt;
  static std::mutex mu;
  static std::map<std::string, Bytes, std::less<>> cache;  // empty: no flag for the key
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  std::optional<Bytes> ico;
  if (auto img = drawFlag(key)) ico = icoFromImage(*img);
  cache[key] = ico ? *ico : Bytes{};
  return ico;
}

}  // namespace shell
