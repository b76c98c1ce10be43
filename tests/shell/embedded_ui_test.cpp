// The page as the programs carry it: the four files, found by the paths the page uses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/embedded_ui.h"

namespace {

std::string_view text(const shell::UiFile& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

// The big-endian table count and the tags of an OpenType file.
bool hasTable(const shell::UiFile& f, std::string_view tag) {
  const auto& b = f.bytes;
  if (b.size() < 12) return false;
  const unsigned n = (b[4] << 8) | b[5];
  for (unsigned i = 0; i < n && 12 + 16 * (i + 1) <= b.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(b.data()) + 12 + 16 * i, 4) == tag) return true;
  }
  return false;
}

TEST(EmbeddedUi, FourFilesThatReferToEachOther) {
  const auto& files = shell::embeddedUiFiles();
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) EXPECT_GT(f.bytes.size(), 100u) << f.path;
  const auto* index = shell::findUiFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_TRUE(text(*index).starts_with("<!doctype html>"));
  EXPECT_NE(text(*index).find("src=\"./app.js\""), std::string_view::npos);
  EXPECT_NE(text(*index).find("href=\"./app.css\""), std::string_view::npos);
  const auto* css = shell::findUiFile("/app.css");
  ASSERT_NE(css, nullptr);
  EXPECT_NE(text(*css).find("emoji.ttf"), std::string_view::npos);
  const auto* font = shell::findUiFile("/emoji.ttf");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->contentType, "font/ttf");
  EXPECT_EQ(font->bytes[0], 0);
  EXPECT_EQ(font->bytes[1], 1);
  EXPECT_TRUE(hasTable(*font, "CBDT")) << "colour bitmaps";
  EXPECT_TRUE(hasTable(*font, "GSUB")) << "the flag ligatures";
  // The subset, not the whole 10 MB font.
  EXPECT_LT(font->bytes.size(), 3u << 20);
}

TEST(EmbeddedUi, PathsBeyondTheFourAreNotFound) {
  struct Case { std::string_view target; const char* want; };
  for (const auto& c : {Case{"/app.js?v=1", "/app.js"}, Case{"/index.html#x", "/index.html"},
                        Case{"/../app.js", nullptr}, Case{"/APP.JS", nullptr}, Case{"", nullptr},
                        Case{"/src/main.tsx", nullptr}}) {
    const auto* f = shell::findUiFile(c.target);
    if (c.want == nullptr) {
      EXPECT_EQ(f, nullptr) << c.target;
    } else {
      ASSERT_NE(f, nullptr) << c.target;
      EXPECT_EQ(f->path, c.want);
    }
  }
}

}  // namespace
