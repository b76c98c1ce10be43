// Files we write, on Windows: the whole-file replace over an existing file leaves nothing
// behind, the in-place write truncates, folders are made whole, and every opening of a lock
// file is a holder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTempDir("ostrell-files"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, AtomicWriteReplacesAnExistingFile) {
  const auto file = dir_ / "profiles.db.json";
  ASSERT_TRUE(common::writeFileAtomic(file, "first"));
  ASSERT_TRUE(common::writeFileAtomic(file, "second, longer"));
  EXPECT_EQ(slurp(file), "second, longer");
  ASSERT_TRUE(common::writeFileAtomic(file, "3"));
  EXPECT_EQ(slurp(file), "3");
  EXPECT_EQ(names(), std::vector<std::string>{"profiles.db.json"}) << "no temporary left";
  auto read = common::readFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "3");
}

TEST_F(WindowsFiles, PrivateWriteTruncatesAndMissingFilesAreTold) {
  const auto nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(common::createPrivateDirs(nested));
  ASSERT_TRUE(common::createPrivateDirs(nested)) << "an existing folder is fine";
  EXPECT_TRUE(fs::is_directory(nested));
  const auto file = nested / "prefs.json";
  ASSERT_TRUE(common::writeFilePrivate(file, "a longer text"));
  ASSERT_TRUE(common::writeFilePrivate(file, "short"));
  EXPECT_EQ(slurp(file), "short");

  auto missing = common::readFile(nested / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::Is(missing.error(), common::ErrNotExist)) << missing.error().message();
}

// Each worker adds one to a counter in a file, in place, many times: an increment made
// outside the lock is lost as soon as two workers overlap.
TEST_F(WindowsFiles, LockFileHoldersTakeTurns) {
  constexpr int kWorkers = 4, kTimes = 100;
  const fs::path counter = dir_ / "counter";
  ASSERT_TRUE(common::writeFilePrivate(counter, "0"));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTimes; ++i) {
        auto lock = common::FileLock::acquire(counter.string() + ".lock");
        ASSERT_TRUE(lock) << lock.error().message();
        auto text = common::readFile(counter);
        ASSERT_TRUE(text) << text.error().message();
        ASSERT_TRUE(common::writeFilePrivate(counter, std::to_string(std::stoi(*text) + 1)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slurp(counter), std::to_string(kWorkers * kTimes));
  EXPECT_TRUE(fs::exists(dir_ / "counter.lock")) << "the lock file stays";
}

}  // namespace
