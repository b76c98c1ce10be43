// profiles.db.json as the store finds it on disk, opened through the store's own loader.
// A file that opens gives records that the file format writes and reads back unchanged,
// that a second load (which normalises again) leaves as they are (but for the one change a
// first normalisation leaves to the next), whose page form is JSON,
// and that the store hands out by index and id.
#include <boost/json/value.hpp>

#include "common/json.h"
#include "fuzz_support.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"

namespace {

const std::filesystem::path& workDir() {
  static const fuzz::TempDir dir("ostrell-fuzz-store");
  return dir.path();
}

std::string showProfiles(const std::vector<profiledb::Profile>& profiles) {
  return fuzz::show(profiledb::encodeFile(profiles));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = workDir() / "profiles.db.json";
  fuzz::writeWhole(file, text);
  auto db = profiledb::openFile(file);
  if (!db) return 0;
  const auto loaded = (*db)->Snapshot();

  const std::string written = profiledb::encodeFile(loaded);
  auto reread = profiledb::decodeFile(written);
  FUZZ_CHECK_MSG(reread, "{}: {}", fuzz::show(written), reread ? "" : reread.error().message());
  FUZZ_CHECK_MSG(*reread == loaded, "written {}\nread back {}", fuzz::show(written), showProfiles(*reread));
  FUZZ_CHECK_EQ(profiledb::encodeFile(*reread), written);

  const auto again = workDir() / "again.db.json";
  fuzz::writeWhole(again, written);
  auto db2 = profiledb::openFile(again);
  FUZZ_CHECK_MSG(db2, "{}: {}", fuzz::show(written), db2 ? "" : db2.error().message());
  // The one change a second load may make: the defaults' empty split-tunnel mode, which
  // behaves as "all", becomes "all" when the settings are normalised.
  auto settled = loaded;
  for (auto& p : settled) {
    if (p.ClientRouting.SplitTunnelMode.empty()) p.ClientRouting.SplitTunnelMode = "all";
  }
  FUZZ_CHECK_MSG((*db2)->Snapshot() == settled, "loaded {}\nloaded again {}", fuzz::show(written),
                 showProfiles((*db2)->Snapshot()));

  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const auto& p = loaded[i];
    const std::string page = profiledb::encodeProfile(p);
    auto parsed = common::parseJSON(page);
    FUZZ_CHECK_MSG(parsed, "page form {}: {}", fuzz::show(page), parsed ? "" : parsed.error().message());
    FUZZ_CHECK((*db)->ByIndex(static_cast<std::int64_t>(i)) == p);
    const auto byID = (*db)->ByID(p.ID);
    FUZZ_CHECK(byID && byID->ID == p.ID);
  }
  FUZZ_CHECK(!(*db)->ByIndex(static_cast<std::int64_t>(loaded.size())));
  return 0;
}
