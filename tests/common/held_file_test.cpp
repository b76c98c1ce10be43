// The held download file: private folder, exclusive creation, the content read back through
// the handle, and (Windows) writes, deletes and renames by others refused while it is held.
#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/crypto.h"
#include "common/held_file.h"
#include "support/test_support.h"

#ifdef _WIN32
#include "common/win32.h"
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testsupport::makeTempDir("held-file"); }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(HeldFileTest, PrivateFolderIsAlwaysNew) {
  auto a = common::createPrivateTempDir(root_, "zrupdate");
  auto b = common::createPrivateTempDir(root_, "zrupdate");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto name = a->filename().string();
  // Eight characters of prefix and ten digits make 18; the digit search below starts at index 8 to
  // skip the prefix.
  ASSERT_EQ(name.size(), 18u);
  EXPECT_TRUE(name.starts_with("zrupdate"));
  EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  auto f = common::HeldFile::createNew(*a / "x");
  ASSERT_TRUE(f);
  // f is still in scope, so the second attempt meets a file that exists and is held.
  EXPECT_FALSE(common::HeldFile::createNew(*a / "x")) << "an existing file is never taken over";
}

TEST_F(HeldFileTest, ContentIsReadBackThroughTheHandle) {
  auto f = common::HeldFile::createNew(root_ / "setup");
  ASSERT_TRUE(f) << f.error().message();
  const std::string data(300000, 'a');
  ASSERT_TRUE(f->write(data));
  ASSERT_TRUE(f->finishWriting());
  auto d = f->sha256();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, common::sha256(common::asBytes(data)));
  EXPECT_TRUE(f->stillAtPath());
#ifdef _WIN32
  const std::wstring path = (root_ / "setup").wstring();
  // This open shares everything, so a refusal must come from the holder's share mode and not from
  // the flags given here.
  HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "no writer while held";
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_FALSE(DeleteFileW(path.c_str())) << "no delete while held";
  EXPECT_FALSE(MoveFileExW(path.c_str(), (root_ / "moved").wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  std::ofstream(root_ / "evil") << "evil";
  EXPECT_FALSE(MoveFileExW((root_ / "evil").wstring().c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
      << "nothing renamed over it";
  // Sharing only reads makes this open fail if another handle has write access, so success also
  // shows that the held handle no longer has it after finishWriting().
  HANDLE r = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(r, INVALID_HANDLE_VALUE) << "readers (the installer itself) may open it";
  if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
#else
  // Nothing can be denied here: a change is seen through the descriptor, a swap by the path.
  std::fstream(root_ / "setup", std::ios::in | std::ios::out | std::ios::binary) << "b";
  // Opening with in and out does not truncate: the first byte turned from 'a' to 'b' and the
  // length stayed 300000. The hash is taken again from the file, not remembered from the first
  // call.
  d = f->sha256();
  ASSERT_TRUE(d);
  EXPECT_NE(*d, common::sha256(common::asBytes(data)));
  std::ofstream(root_ / "evil") << "evil";
  fs::rename(root_ / "evil", root_ / "setup");
  // The rename points the path at another file while the descriptor still refers to the old one,
  // so stillAtPath() has to compare the two.
  EXPECT_FALSE(f->stillAtPath());
#endif
  ASSERT_TRUE(f->close());
  f->discard();
  // Passes when the path is empty or holds a file of another size. On Windows the 300000-byte
  // original must be gone; elsewhere the 4-byte file renamed over it may remain, and discard() is
  // not held to either outcome.
  EXPECT_FALSE(fs::exists(root_ / "setup") && fs::file_size(root_ / "setup") == data.size());
}

}  // namespace
