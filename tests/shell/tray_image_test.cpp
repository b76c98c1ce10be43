// Flags, PNG and ICO files checked with libpng's own decoder.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "shell/image.h"
#include "shell/tray.h"
#include "shell/tray_flags.h"

namespace {

using shell::Bytes;
using shell::Image;

std::optional<Image> decodePNG(std::span<const std::uint8_t> data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out{static_cast<int>(img.width), static_cast<int>(img.height), Bytes(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::array<int, 4> pixel(const Image& img, int x, int y) {
  const auto* p = &img.rgba[static_cast<std::size_t>(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Image gradient(int w, int h) {
  Image img{w, h, Bytes(static_cast<std::size_t>(w * h * 4))};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  return img;
}

TEST(TrayImage, PngDecodesBackToTheSamePixels) {
  // 200 × 90 × 4 bytes needs more than one stored block of 65535 bytes.
  for (auto [w, h] : {std::pair{1, 1}, {16, 16}, {200, 90}, {256, 256}}) {
    const Image img = gradient(w, h);
    const auto png = shell::encodePNG(img);
    ASSERT_TRUE(png) << w;
    const auto back = decodePNG(*png);
    ASSERT_TRUE(back) << w << "x" << h;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->rgba, img.rgba) << w << "x" << h;
  }
}

TEST(TrayImage, NoPngForABrokenImage) {
  EXPECT_FALSE(shell::encodePNG(Image{0, 16, {}}));
  EXPECT_FALSE(shell::encodePNG(Image{16, 16, Bytes(16 * 16 * 4 - 1)}));
  EXPECT_FALSE(shell::icoFromImage(Image{4, 4, Bytes(3)}));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(TrayImage, IcoHeaderThenOnePng) {
  for (int size : {16, 48, 255, 256, 300}) {
    const auto ico = shell::icoFromImage(gradient(size, size));
    ASSERT_TRUE(ico);
    const std::uint8_t dim = size >= 256 ? 0 : static_cast<std::uint8_t>(size);
    const Bytes head(ico->begin(), ico->begin() + 12);
    EXPECT_EQ(head, (Bytes{0, 0, 1, 0, 1, 0, dim, dim, 0, 0, 1, 0})) << size;
    EXPECT_EQ((*ico)[12], 32);
    EXPECT_EQ((*ico)[13], 0);
    EXPECT_EQ(le32(*ico, 14), ico->size() - 22);
    EXPECT_EQ(le32(*ico, 18), 22u);
    const auto back = decodePNG(std::span(*ico).subspan(22));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, gradient(size, size).rgba);
  }
}

struct FlagCase {
  const char* key;
  // Expected colour by band: row bands, column bands, or a table of spot pixels.
  std::vector<std::tuple<int, int, std::array<int, 3>>> spots;
};

constexpr std::array<int, 3> W{255, 255, 255};

TEST(TrayFlags, DrawingsPixelByPixel) {
  const std::array<int, 3> ruBlue{0, 57, 166}, ruRed{213, 43, 30}, nlRed{174, 28, 40}, nlBlue{33, 70, 139},
      black{0, 0, 0}, deRed{221, 0, 0}, gold{255, 206, 0}, frBlue{0, 85, 164}, frRed{239, 65, 53},
      usRed{178, 34, 52}, usBlue{60, 59, 110}, gbRed{207, 20, 43}, fiBlue{0, 53, 128};
  // Row bands: colour of each of the 16 rows; column bands: of each column.
  auto bands = [](std::array<int, 3> a, std::array<int, 3> b, std::array<int, 3> c) {
    std::vector<std::array<int, 3>> v;
    for (int i = 0; i < 16; ++i) v.push_back(i <= 4 ? a : i <= 10 ? b : c);
    return v;
  };
  struct Banded {
    const char* key;
    bool rows;
    std::vector<std::array<int, 3>> colours;
  };
  const Banded banded[] = {
      {"RU", true, bands(W, ruBlue, ruRed)},    {"NL", true, bands(nlRed, W, nlBlue)},
      {"DE", true, bands(black, deRed, gold)},  {"FR", false, bands(frBlue, W, frRed)},
      {"WHITE", true, bands({224, 228, 234}, {224, 228, 234}, {224, 228, 234})},
      {"PIRATE", true, bands({38, 38, 46}, {38, 38, 46}, {38, 38, 46})},
  };
  for (const auto& f : banded) {
    const auto img = shell::drawFlag(f.key);
    ASSERT_TRUE(img) << f.key;
    ASSERT_EQ(img->width, 16);
    ASSERT_EQ(img->height, 16);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const auto c = f.colours[static_cast<std::size_t>(f.rows ? y : x)];
        EXPECT_EQ(pixel(*img, x, y), (std::array<int, 4>{c[0], c[1], c[2], 255})) << f.key << " " << x << "," << y;
      }
    }
  }
  // The others by rule: a background, then the rectangles painted over it in order.
  struct Rect {
    int x0, x1, y0, y1;
    std::array<int, 3> c;
  };
  struct Painted {
    const char* key;
    std::array<int, 3> background;
    std::vector<Rect> rects;
  };
  const Painted painted[] = {
      {"US", usRed, {{0, 15, 2, 3, W}, {0, 15, 6, 7, W}, {0, 15, 10, 11, W}, {0, 15, 14, 15, W}, {0, 6, 0, 7, usBlue}}},
      {"GB", W, {{6, 9, 0, 15, gbRed}, {0, 15, 6, 9, gbRed}}},
      {"FI", W, {{4, 6, 0, 15, fiBlue}, {0, 15, 6, 8, fiBlue}}},
  };
  for (const auto& f : painted) {
    const auto img = shell::drawFlag(f.key);
    ASSERT_TRUE(img) << f.key;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        auto c = f.background;
        for (const auto& r : f.rects) {
          if (x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1) c = r.c;
        }
        EXPECT_EQ(pixel(*img, x, y), (std::array<int, 4>{c[0], c[1], c[2], 255})) << f.key << " " << x << "," << y;
      }
    }
  }
  for (const char* none : {"SE", "", "ru", "ENGLAND"}) EXPECT_FALSE(shell::drawFlag(none)) << none;
}

TEST(TrayFlags, CleanLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"\U0001F1F3\U0001F1F1 · Amsterdam", "Amsterdam"},
      {"  Frankfurt  ", "Frankfurt"},
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F London 2", "London 2"},
      {"\U0001F1F7\U0001F1FA Москва — 1 ", "Москва — 1"},
      {"— «Zürich» ·", "Zürich» ·"},
      {"3 · Paris", "3 · Paris"},
      {"\u2620\uFE0F ☠", ""},
      {"\U0001F1EB\U0001F1EE", ""},
      {"", ""},
      {"\u00A0\u3000東京", "東京"},
      {"\xFF\xFE Bad bytes", "Bad bytes"},
      {"éte", "éte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell::cleanTrayLabel(in), want) << in;
}

TEST(TrayFlags, CountryFromLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"\U0001F1F3\U0001F1F1 · Amsterdam", "NL"},
      {"  \U0001F1FA\U0001F1F8 New York", "US"},
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F London", "GB"},
      {"\U0001F3F4\u200D\u2620\uFE0F Tortuga", "PIRATE"},
      {"Tortuga \U0001F3F4 \u2620", "PIRATE"},
      {"\U0001F3F3\uFE0F Neutral", "WHITE"},
      {"Node \U0001F3F3 \U0001F3F4", "WHITE"},
      {"\U0001F1F3 Amsterdam", ""},
      {"Amsterdam \U0001F1F3\U0001F1F1", ""},
      {"Amsterdam", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell::countryFromLabel(in), want) << in;
}

TEST(TrayFlags, NodeIconIsTheFlagAsIco) {
  const auto ico = shell::nodeFlagICO("\U0001F1F3\U0001F1F1 · Amsterdam");
  ASSERT_TRUE(ico);
  ASSERT_GT(ico->size(), 22u);
  const auto img = decodePNG(std::span(*ico).subspan(22));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, shell::drawFlag("NL")->rgba);
  EXPECT_EQ(shell::nodeFlagICO("\U0001F1F3\U0001F1F1 Rotterdam"), ico) << "the same key, the same icon";
  EXPECT_FALSE(shell::nodeFlagICO("\U0001F1F8\U0001F1EA Stockholm")) << "no drawing for SE";
  EXPECT_FALSE(shell::nodeFlagICO("\U0001F1F8\U0001F1EA Malmö")) << "and none from the cache either";
  EXPECT_FALSE(shell::nodeFlagICO("Plain"));
}

TEST(TrayIcons, SevenSizesOfThirtyTwoBitPngs) {
  for (bool connected : {false, true}) {
    const auto& ico = shell::trayIconICO(connected);
    const auto entries = shell::icoEntries(ico);
    ASSERT_EQ(entries.size(), 7u);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(entries[i].width, sizes[i]);
      EXPECT_EQ(ico[6 + 16 * i + 6], 32) << "bits per pixel";
      const auto img = decodePNG(entries[i].data);
      ASSERT_TRUE(img) << sizes[i];
      EXPECT_EQ(img->width, sizes[i]);
      EXPECT_EQ(pixel(*img, 0, 0)[3], 0) << "the corner outside the rounded tile is clear";
      EXPECT_EQ(pixel(*img, sizes[i] / 2, sizes[i] / 2)[3], 255);
    }
  }
  // Told apart at a glance: the centre of the large image differs.
  const auto on = decodePNG(shell::icoEntries(shell::trayIconICO(true))[6].data);
  const auto off = decodePNG(shell::icoEntries(shell::trayIconICO(false))[6].data);
  EXPECT_NE(pixel(*on, 128, 128), pixel(*off, 128, 128));
}

}  // namespace
