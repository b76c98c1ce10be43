// profiles.db.json as the store finds it on disk, opened through the store's own loader.
// Each input is read three ways:
//   - as the whole file: records that open write and read back unchanged through the file
//     format, a second load (which normalises again) leaves them as they are but for the
//     one change a first normalisation leaves to the next, their page form is JSON, and the
//     store hands them out by index and id;
//   - as the value of a key the store does not know, in a profile: when that is JSON (any
//     nesting within the limit, any bytes in strings) the file opens with that profile;
//   - as the text of a profile's "username": when that makes JSON, the file opens, each
//     invalid UTF-8 byte read as U+FFFD.
#include <boost/json/value.hpp>

#include "common/json.h"
#include "fuzz_support.h"
#include "json_oracle.h"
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

common::Result<std::unique_ptr<profiledb::DB>> open(std::string_view text, std::string_view name) {
  const auto file = workDir() / name;
  fuzz::writeWhole(file, text);
  return profiledb::openFile(file);
}

void wholeFile(std::string_view text) {
  auto db = open(text, "profiles.db.json");
  if (!db) return;
  const auto loaded = (*db)->Snapshot();

  const std::string written = profiledb::encodeFile(loaded);
  auto reread = profiledb::decodeFile(written);
  FUZZ_CHECK_MSG(reread, "{}: {}", fuzz::show(written), reread ? "" : reread.error().message());
  FUZZ_CHECK_MSG(*reread == loaded, "written {}\nread back {}", fuzz::show(written),
                 showProfiles(*reread));
  FUZZ_CHECK_EQ(profiledb::encodeFile(*reread), written);

  auto db2 = open(written, "again.db.json");
  FUZZ_CHECK_MSG(db2, "{}: {}", fuzz::show(written), db2 ? "" : db2.error().message());
  // The defaults' empty split-tunnel mode behaves as "all" and becomes "all" when the
  // settings are normalised.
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
    FUZZ_CHECK_MSG(parsed, "page form {}: {}", fuzz::show(page),
                   parsed ? "" : parsed.error().message());
    FUZZ_CHECK((*db)->ByIndex(static_cast<std::int64_t>(i)) == p);
    const auto byID = (*db)->ByID(p.ID);
    FUZZ_CHECK(byID && byID->ID == p.ID);
  }
  FUZZ_CHECK(!(*db)->ByIndex(static_cast<std::int64_t>(loaded.size())));
}

// The one profile of a file {"profiles": [{...}]} whose object has exactly the keys given.
const boost::json::object* soleProfile(const boost::json::value& file,
                                       std::initializer_list<std::string_view> keys) {
  const auto* list = fuzz::onlyMember(file, "profiles");
  if (list == nullptr || !list->is_array() || list->get_array().size() != 1) return nullptr;
  const auto* p = list->get_array()[0].if_object();
  if (p == nullptr || p->size() != keys.size()) return nullptr;
  for (const auto k : keys) {
    if (!p->contains(k)) return nullptr;
  }
  return p;
}

void unknownKey(std::string_view input) {
  const std::string text =
      R"({"profiles": [{"id": "t@h_1", "x_future_key": )" + std::string(input) + "}]}";
  const auto json = fuzz::acceptableJSON(text);
  if (!json || !soleProfile(*json, {"id", "x_future_key"})) return;
  auto db = open(text, "unknown.db.json");
  FUZZ_CHECK_MSG(db, "an unknown key's value failed the file: {}", db ? "" : db.error().message());
  const auto loaded = (*db)->Snapshot();
  FUZZ_CHECK(loaded.size() == 1 && loaded[0].ID == "t@h_1");
}

void username(std::string_view input) {
  const std::string text =
      R"({"profiles": [{"id": "t@h_1", "username": ")" + std::string(input) + "\"}]}";
  const auto json = fuzz::acceptableJSON(text);
  const auto* p = json ? soleProfile(*json, {"id", "username"}) : nullptr;
  if (p == nullptr || !p->at("username").is_string()) return;
  auto db = open(text, "username.db.json");
  FUZZ_CHECK_MSG(db, "a string failed the file: {}", db ? "" : db.error().message());
  const auto loaded = (*db)->Snapshot();
  FUZZ_CHECK(loaded.size() == 1);
  const auto& s = p->at("username").get_string();
  FUZZ_CHECK_EQ(loaded[0].Username, fuzz::replaceInvalidUTF8(std::string_view(s.data(), s.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wholeFile(text);
  unknownKey(text);
  username(text);
  return 0;
}
