// prefs.json as the application finds it, read through its own loader from a configuration
// folder of the target's. A file that loads gives preferences that write and read back
// unchanged; one that does not is reported as damaged (never as a read error) with its
// bytes kept for the .bad copy.
#include <stdlib.h>

#include "app/prefs.h"
#include "fuzz_support.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& file = prefsFile();
  FUZZ_CHECK(file.parent_path().filename() == "ZR VPN");
  fuzz::writeWhole(file, text);
  const app::PrefsRead read = app::readAppPrefs();
  if (!read.status) {
    FUZZ_CHECK_MSG(common::Is(read.status.error(), app::ErrPrefsCorrupt), "{}",
                   read.status.error().message());
    FUZZ_CHECK_EQ(read.raw, text);
    FUZZ_CHECK_MSG(read.prefs == app::appPrefs{}, "a damaged file gave preferences");
    return 0;
  }

  const std::string written = app::encodeAppPrefs(read.prefs);
  auto decoded = app::decodeAppPrefs(written);
  FUZZ_CHECK_MSG(decoded, "{}: {}", fuzz::show(written), decoded ? "" : decoded.error().message());
  FUZZ_CHECK_MSG(*decoded == read.prefs, "written {} read back as {}", fuzz::show(written),
                 fuzz::show(app::encodeAppPrefs(*decoded)));

  fuzz::writeWhole(file, written);
  const app::PrefsRead again = app::readAppPrefs();
  FUZZ_CHECK_MSG(again.status, "{}: {}", fuzz::show(written),
                 again.status ? "" : again.status.error().message());
  FUZZ_CHECK(again.prefs == read.prefs);
  return 0;
}
