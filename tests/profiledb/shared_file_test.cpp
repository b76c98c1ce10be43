// Two stores on one file, as the application, the service and the command line keep it:
// each change lands on top of what the others wrote, and a file another writer damaged is
// left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "temp_home.h"

namespace profiledb {
namespace {

using profiledb_test::readAll;
using profiledb_test::TempHome;
using profiledb_test::writeAll;

ProfileInfo twoNodes() {
  ProfileInfo info;
  for (const char* id : {"n1", "n2"}) info.Nodes.push_back(Node{.ID = id, .Host = "h", .ControlPort = 1});
  return info;
}

std::unique_ptr<DB> openOrFail(const TempHome& home) {
  auto db = openFile(home.file());
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : std::make_unique<DB>();
}

const Profile* byID(const std::vector<Profile>& all, const std::string& id) {
  for (const auto& p : all) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

TEST(SharedFile, ChangesOfOtherStoresAreKept) {
  TempHome home;
  {
    auto seed = Open();
    ASSERT_TRUE(seed) << seed.error().message();
    for (const char* token : {"t0", "t1", "t2"}) ASSERT_TRUE((*seed)->SaveProfile("h", token, twoNodes()).second.ok());
  }
  // Both opened before either changes anything: each holds the same, soon stale, copy.
  auto a = openOrFail(home);
  auto b = openOrFail(home);

  ASSERT_TRUE(a->UpdateSelectedNode("t0@h_999", "n1"));
  ASSERT_TRUE(b->UpdateSelectedNode("t1@h_999", "n2")) << "b's change must not drop a's";
  auto added = a->SaveProfileResult("h", "t3", twoNodes());
  ASSERT_TRUE(added.status.ok());
  EXPECT_FALSE(added.wasDuplicate);
  auto again = b->SaveProfileResult("h", "t3", twoNodes());
  ASSERT_TRUE(again.status.ok());
  EXPECT_TRUE(again.wasDuplicate) << "b sees the profile a added";
  auto chosen = b->UpdateSelectedNode("t3@h_999", "n2");
  ASSERT_TRUE(chosen) << "a profile only the file knew of: " << chosen.error().message();
  ASSERT_TRUE(b->Delete("t2@h_999"));
  ClientRoutingSettings routing = defaultClientRoutingSettings();
  routing.DNSServersText = "9.9.9.9";
  ASSERT_TRUE(a->UpdateRouting("t0@h_999", routing));

  const auto onDisk = openOrFail(home)->Snapshot();
  ASSERT_EQ(onDisk.size(), 3u);
  const Profile* t0 = byID(onDisk, "t0@h_999");
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->SelectedNodeID, "n1");
  EXPECT_EQ(t0->ClientRouting.DNSServersText, "9.9.9.9");
  ASSERT_NE(byID(onDisk, "t1@h_999"), nullptr);
  EXPECT_EQ(byID(onDisk, "t1@h_999")->SelectedNodeID, "n2");
  EXPECT_EQ(byID(onDisk, "t2@h_999"), nullptr) << "deleted by b";
  ASSERT_NE(byID(onDisk, "t3@h_999"), nullptr);
  EXPECT_EQ(byID(onDisk, "t3@h_999")->SelectedNodeID, "n2");
  EXPECT_EQ(readAll(home.file()), encodeFile(a->Snapshot())) << "the last writer mirrors the file";

  struct stat st {};
  const auto lock = home.dir() / "profiles.db.json.lock";
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << "the lock file stays";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What another writer left unreadable is not overwritten: the change stays in memory and
// reports the parser's error, as a store that found the file damaged at start does.
TEST(SharedFile, FileDamagedByAnotherWriterIsLeftAlone) {
  TempHome home;
  auto seed = Open();
  ASSERT_TRUE(seed) << seed.error().message();
  DB& db = **seed;
  ASSERT_TRUE(db.SaveProfile("h", "t0", twoNodes()).second.ok());
  const std::string damaged = "{\"profiles\": [{\"id\": \"t0@h_999\", \"nodes\": 7}]}";
  writeAll(home.file(), damaged);
  const auto parseError = decodeFile(damaged).error().message();

  auto selected = db.UpdateSelectedNode("t0@h_999", "n2");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().message(), parseError);
  auto saved = db.SaveProfileResult("h", "t1", twoNodes());
  ASSERT_FALSE(saved.status.ok());
  EXPECT_EQ(saved.status.error().message(), parseError);
  EXPECT_EQ(db.Snapshot().size(), 2u) << "the changes stay in memory";
  EXPECT_EQ(db.Snapshot()[0].SelectedNodeID, "n2");
  EXPECT_EQ(readAll(home.file()), damaged);

  // Mended by hand: the next change starts from the mended file.
  writeAll(home.file(), "{\"profiles\": []}");
  ASSERT_TRUE(db.SaveProfile("h", "t2", twoNodes()).second.ok());
  ASSERT_EQ(db.Snapshot().size(), 1u);
  EXPECT_EQ(db.Snapshot()[0].ID, "t2@h_999");
}

}  // namespace
}  // namespace profiledb
