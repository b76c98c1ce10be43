// prefs.json as the application finds it, read through its own loader from a configuration
// folder of the target's. Each input is read three ways:
//   - as the whole file: preferences that load write and read back unchanged; a file that
//     does not load is reported as damaged (never as a read error), its bytes kept for the
//     .bad copy;
//   - as the value of a key the application does not know: when that is JSON (any nesting
//     within the limit, any bytes in strings) the file loads as empty preferences;
//   - as the text of "close_behavior": when that makes JSON, it loads, each invalid UTF-8
//     byte read as U+FFFD.
#include <stdlib.h>

#include "app/prefs.h"
#include "fuzz_support.h"
#include "json_oracle.h"

namespace {

const std::filesystem::path& prefsFile() {
  static const fuzz::TempDir home("ostrell-fuzz-prefs");
  static const std::filesystem::path file = [] {
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() / "ZR VPN");
    return app::appPrefsPath();
  }();
  return file;
}

app::PrefsRead load(std::string_view text) {
  const auto& file = prefsFile();
  FUZZ_CHECK(file.parent_path().filename() == "ZR VPN");
  fuzz::writeWhole(file, text);
  return app::readAppPrefs();
}

void wholeFile(std::string_view text) {
  const app::PrefsRead read = load(text);
  if (!read.status) {
    FUZZ_CHECK_MSG(common::Is(read.status.error(), app::ErrPrefsCorrupt), "{}",
                   read.status.error().message());
    FUZZ_CHECK_EQ(read.raw, text);
    FUZZ_CHECK_MSG(read.prefs == app::appPrefs{}, "a damaged file gave preferences");
    return;
  }
  const std::string written = app::encodeAppPrefs(read.prefs);
  auto decoded = app::decodeAppPrefs(written);
  FUZZ_CHECK_MSG(decoded, "{}: {}", fuzz::show(written), decoded ? "" : decoded.error().message());
  FUZZ_CHECK_MSG(*decoded == read.prefs, "written {} read back as {}", fuzz::show(written),
                 fuzz::show(app::encodeAppPrefs(*decoded)));

  const app::PrefsRead again = load(written);
  FUZZ_CHECK_MSG(again.status, "{}: {}", fuzz::show(written),
                 again.status ? "" : again.status.error().message());
  FUZZ_CHECK(again.prefs == read.prefs);
}

void unknownKey(std::string_view input) {
  const std::string text = "{\"x_future_key\": " + std::string(input) + "}";
  const auto json = fuzz::acceptableJSON(text);
  if (!json || !fuzz::onlyMember(*json, "x_future_key")) return;
  const app::PrefsRead read = load(text);
  FUZZ_CHECK_MSG(read.status, "an unknown key's value failed the file: {}",
                 read.status ? "" : read.status.error().message());
  FUZZ_CHECK(read.prefs == app::appPrefs{});
}

void closeBehavior(std::string_view input) {
  const std::string text = "{\"close_behavior\": \"" + std::string(input) + "\"}";
  const auto json = fuzz::acceptableJSON(text);
  const auto* value = json ? fuzz::onlyMember(*json, "close_behavior") : nullptr;
  if (value == nullptr || !value->is_string()) return;
  const app::PrefsRead read = load(text);
  FUZZ_CHECK_MSG(read.status, "a string failed the file: {}",
                 read.status ? "" : read.status.error().message());
  const auto& s = value->get_string();
  FUZZ_CHECK_EQ(read.prefs.CloseBehavior,
                fuzz::replaceInvalidUTF8(std::string_view(s.data(), s.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wholeFile(text);
  unknownKey(text);
  closeBehavior(text);
  return 0;
}
