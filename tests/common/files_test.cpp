// Files we write: links planted at our names are never followed, and the lock between
// processes keeps a read-modify-write whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_lock.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ostrell-files-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A link at our file's name, to a file of the user or to nothing: whatever we do there, the
// target is neither written nor created, and its mode stays.
TEST(OurFiles, LinksAtOurNamesAreNeverFollowed) {
  enum class Op { WritePrivate, WriteAtomic, ReadNoFollow, Lock };
  struct Case {
    Op op;
    bool replacesLink;  // else it refuses with ErrSymlink and leaves the link
    const char* why;
  };
  for (const bool targetExists : {true, false}) {
    for (const auto& c : std::vector<Case>{
             {Op::WritePrivate, false, "written in place: refused"},
             {Op::WriteAtomic, true, "replaced whole: the link goes, not its target"},
             {Op::ReadNoFollow, false, "read: refused"},
             {Op::Lock, false, "lock file: refused"},
         }) {
      Scratch s;
      const fs::path target = s.dir() / "users-file";
      const fs::path ours = s.dir() / "ours";
      if (targetExists) {
        put(target, "the user's data");
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
      }
      fs::create_symlink(target, ours);
      const std::string what = std::string(c.why) + (targetExists ? "" : ", dangling link");

      common::Status st;
      switch (c.op) {
        case Op::WritePrivate: st = common::writeFilePrivate(ours, "ours"); break;
        case Op::WriteAtomic: st = common::writeFileAtomic(ours, "ours"); break;
        case Op::ReadNoFollow: {
          auto r = common::readFileNoFollow(ours);
          if (!r) st = std::move(r).error();
          break;
        }
        case Op::Lock: {
          auto r = common::FileLock::acquire(ours);
          if (!r) st = std::move(r).error();
          break;
        }
      }
      if (c.replacesLink) {
        ASSERT_TRUE(st) << what << ": " << st.error().message();
        EXPECT_FALSE(fs::is_symlink(ours)) << what;
        EXPECT_EQ(slurp(ours), "ours") << what;
        EXPECT_EQ(modeOf(ours), 0600u) << what;
      } else {
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(common::Is(st.error(), common::ErrSymlink)) << what;
        EXPECT_EQ(st.error().message(), "open " + ours.string() + ": is a symbolic link") << what;
        EXPECT_TRUE(fs::is_symlink(ours)) << what;
      }
      if (targetExists) {
        EXPECT_EQ(slurp(target), "the user's data") << what;
        EXPECT_EQ(modeOf(target), 0644u) << what;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << what;
      }
    }
  }
}

TEST(OurFiles, CreatedFoldersAreOwnerOnly) {
  Scratch s;
  ::umask(022);
  ASSERT_TRUE(common::createPrivateDirs(s.dir() / "a" / "b" / "c"));
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(s.dir() / dir), 0700u) << dir;
}

// Each worker adds one to a counter in a file, in place, many times: an increment made
// outside the lock is lost as soon as two workers overlap.
void increments(const fs::path& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto lock = common::FileLock::acquire(counter.string() + ".lock");
    ASSERT_TRUE(lock) << lock.error().message();
    auto text = common::readFile(counter);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(common::writeFilePrivate(counter, std::to_string(std::stoi(*text) + 1)));
  }
}

TEST(FileLock, OneHolderAtATime) {
  constexpr int kWorkers = 4, kTimes = 100;
  {  // processes
    Scratch s;
    const fs::path counter = s.dir() / "counter";
    put(counter, "0");
    std::vector<pid_t> children;
    for (int w = 0; w < kWorkers; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child never returns into the test runner.
        try {
          increments(counter, kTimes);
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    EXPECT_EQ(slurp(counter), std::to_string(kWorkers * kTimes)) << "processes";
    EXPECT_EQ(modeOf(s.dir() / "counter.lock"), 0600u);
  }
  {  // threads of one process: each opening of the lock file is a holder of its own
    Scratch s;
    const fs::path counter = s.dir() / "counter";
    put(counter, "0");
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back([&] { increments(counter, kTimes); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(slurp(counter), std::to_string(kWorkers * kTimes)) << "threads";
  }
}

}  // namespace
