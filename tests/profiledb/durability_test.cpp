// tests/profiledb/durability_test.cpp
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "temp_home.h"

namespace profiledb {
namespace {

using profiledb_test::readAll;
using profiledb_test::TempHome;
using profiledb_test::writeAll;

// Puts the profile store through damaged, blocked and interrupted files, and compares what is left
// on disk with what the store still holds in memory. Tests create a TempHome first, because Open()
// takes no path and finds home.file() by itself. Faults are planted from outside with writeAll,
// directory changes or SIGKILL, and the outcome is read back through readAll, folderEntries or a
// fresh openFile. folderEntries sorts because directory iteration has no fixed order, which lets
// tests compare against literal lists.
std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged file stops Open with the parser's error; the application then works on a
// store without a file, whose every change fails to write and leaves the file alone.
TEST(Durability, DamagedFileIsNeverOverwritten) {
  struct Case {
    const char* text;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"profiles\": [{\"id\": \"a\"", "cut short"},
           {"\x01\x02garbage", "binary noise"},
           {"{\"profiles\": [{\"id\": 7}]}", "wrong type"},
           {"{\"profiles\": []} trailing", "text after the document"},
       }) {
    TempHome home;
    writeAll(home.file(), c.text);
    auto opened = Open();
    ASSERT_FALSE(opened) << c.why;
    auto parsed = decodeFile(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(opened.error().message(), parsed.error().message()) << c.why;

    DB memory;
    auto saved = memory.SaveProfileResult("h", "t", {});
    EXPECT_FALSE(saved.status.ok()) << c.why;
    EXPECT_TRUE(common::Is(saved.status.error(), ErrNoStoreFile));
    // The ID is built from token, host and a fixed suffix: "t" on "h" becomes t@h_999, the key the
    // calls below use.
    EXPECT_EQ(saved.profile.ID, "t@h_999");
    EXPECT_EQ(memory.Snapshot().size(), 1u) << "the change stays in memory";
    EXPECT_FALSE(memory.UpdateSelectedNode("t@h_999", ""));
    EXPECT_FALSE(memory.UpdateRouting("t@h_999", {}));
    // Delete reports the failed write too, but the record is gone from memory, so the snapshot
    // drops from one entry to none.
    EXPECT_FALSE(memory.Delete("t@h_999").ok());
    EXPECT_TRUE(memory.Snapshot().empty());

    EXPECT_EQ(readAll(home.file()), c.text) << c.why;
    // One entry means that neither the failed Open nor the store without a file left a lock or
    // temporary file behind.
    EXPECT_EQ(folderEntries(home.dir()), std::vector<std::string>{"profiles.db.json"});
  }
}

TEST(Durability, UnreadableFileFailsOpen) {
  TempHome home;
  std::filesystem::create_directories(home.file());  // a folder where the file should be
  auto opened = Open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("profiles.db.json"), std::string::npos)
      << opened.error().message();
}

TEST(Durability, WriteFailureKeepsChangeInMemory) {
  TempHome home;
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->SaveProfile("h", "a", {}).second.ok());
  std::filesystem::remove_all(home.dir());
  auto saved = (*db)->SaveProfileResult("h", "b", {});
  ASSERT_FALSE(saved.status.ok());
  EXPECT_EQ(saved.status.error().message(),
            "open " + (home.dir() / "profiles.db.json.lock").string() + ": no such file or directory")
      << "the lock file beside the store is the first thing a change opens";
  EXPECT_EQ(saved.profile.ID, "b@h_999");
  EXPECT_EQ((*db)->Snapshot().size(), 2u);
}

// What crashes after writing the temporary file and before the rename leave behind: a
// writer's own temporary file, or the fixed one of earlier versions.
TEST(Durability, LeftoverTempFilesDoNotDisturbTheStore) {
  TempHome home;
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->SaveProfile("h", "a", {}).second.ok());
  }
  const std::string good = readAll(home.file());
  for (const char* name : {"profiles.db.json.tmp", "profiles.db.json.tmp-4242-0123456789ab"}) {
    const auto tmp = home.dir() / name;
    writeAll(tmp, "{\"profiles\": [{\"id\": \"half-writ");
    // A leftover renamed into place with this wide-open mode kept would fail the 0600 check below.
    std::filesystem::permissions(tmp, std::filesystem::perms::all);
  }

  auto db = Open();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_EQ((*db)->Snapshot().size(), 1u);
  EXPECT_EQ(readAll(home.file()), good);

  ASSERT_TRUE((*db)->SaveProfile("h", "b", {}).second.ok());
  EXPECT_EQ(folderEntries(home.dir()), (std::vector<std::string>{"profiles.db.json", "profiles.db.json.lock"}))
      << "the next change removes what crashed writers left";
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(home.file()), encodeFile((*db)->Snapshot()));
}

// Real crashes: a child process saves profiles in a loop and is killed at random moments.
// Every time, the file must hold a whole earlier state: profiles 0..k-1, in order.
TEST(Durability, KilledWriterLeavesAWholeFile) {
  TempHome home;
  // Three hundred nodes per profile make each save a long write, so a kill has a wider window to
  // land in the middle of one.
  ProfileInfo big;
  for (int i = 0; i < 300; ++i) {
    Node n;
    n.ID = "node-" + std::to_string(i);
    n.Host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    n.ControlPort = 8443;
    n.ServerCaps = {"https_split_v1", "something_else"};
    big.Nodes.push_back(n);
  }
  std::mt19937 rng(7);
  std::size_t last = 0;
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = Open();
      // _exit keeps the child from running the parent's test teardown and destructors.
      if (!db) ::_exit(2);
      // Numbering resumes from the stored count: with 5 profiles on disk the next is tok-5, so IDs
      // stay contiguous across rounds. The loop ends only by the kill or by exit code 3.
      for (std::size_t i = (*db)->Snapshot().size();; ++i) {
        if (!(*db)->SaveProfile("10.0.0.1", "tok-" + std::to_string(i), big).second.ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit codes 2 and 3 mean the child failed on its own; only death by signal counts as a crash.
    // waitpid has returned by now, so no writer runs during the read.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

    auto db = openFile(home.file());
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().message();
    const auto all = (*db)->Snapshot();
    // A kill may lose the save in progress, but not one that an earlier round already found on
    // disk.
    EXPECT_GE(all.size(), last) << "round " << round;
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].ID, "tok-" + std::to_string(i) + "@10.0.0.1_999") << "round " << round;
      ASSERT_EQ(all[i].Nodes.size(), big.Nodes.size());
    }
    last = all.size();
  }
  // Empty snapshots would satisfy the loop above without checking anything.
  EXPECT_GT(last, 0u) << "the writer never got a save through";
}

}  // namespace
}  // namespace profiledb
