// The preferences file: its form, damaged and unreadable files, concurrent writers, and the
// bound methods over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/prefs.h"
#include "app_fixture.h"

namespace {

namespace fs = std::filesystem;
using apptest::readAll;
using apptest::TempHome;
using apptest::writeAll;

// Built from the folder the fixture reports, so a test can plant, damage or inspect the file
// directly while the app finds it through its own path lookup.
fs::path prefsFile(const TempHome& home) { return home.dir() / "prefs.json"; }

using apptest::anyDiagnosticContains;

// Collects the prefs-*.tmp entries directly inside dir, without going into subfolders. The folder
// must exist, because this form of directory_iterator throws otherwise. An empty result after a
// write, successful or failed, means no temporary file was left.
std::vector<fs::path> tempFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("prefs-") && name.ends_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

TEST(Prefs, FileFormKeyOrderAndOmission) {
  TempHome home;
  app::appPrefs p;
  EXPECT_EQ(app::encodeAppPrefs(p), "{\n  \"close_behavior\": \"\"\n}") << "only close_behavior is always written";

  p.CloseBehavior = "quit";
  p.KillSwitch = true;
  p.LastUpdatePromptBuild = 920;
  p.LastUpdatePromptUnix = 1765000000;
  p.ConnectionMode = "proxy";
  p.ProxyPort = 18080;
  p.SystemProxySet = true;
  sysproxy::Backup b;
  // The explicit length keeps the zero bytes: taken as a plain C string, the value would end after
  // \x01. The four bytes 01 00 00 00 become AQAAAA== in the expected text.
  b.Values["ProxyEnable"] = {4, std::string("\x01\x00\x00\x00", 4)};
  // Six bytes, a multiple of three, so the Base64 form aABpAAAA has no padding. This value is
  // inserted second but expected first: the backup's values are written sorted by name, not in
  // insertion order.
  b.Values["AutoConfigURL"] = {1, std::string("h\0i\0\0\0", 6)};
  b.Server = "127.0.0.1:18080";
  b.AutoDetect = true;
  p.SystemProxyBackup = b;
  p.AllowLAN = true;
  // The whole text is compared, so the member order, the two-space indent and the lack of a final
  // newline are all part of the form.
  const std::string want =
      "{\n"
      "  \"close_behavior\": \"quit\",\n"
      "  \"kill_switch\": true,\n"
      "  \"last_update_prompt_build\": 920,\n"
      "  \"last_update_prompt_unix\": 1765000000,\n"
      "  \"connection_mode\": \"proxy\",\n"
      "  \"proxy_port\": 18080,\n"
      "  \"system_proxy_set\": true,\n"
      "  \"system_proxy_backup\": {\n"
      "    \"values\": {\n"
      "      \"AutoConfigURL\": {\n"
      "        \"type\": 1,\n"
      "        \"data\": \"aABpAAAA\"\n"
      "      },\n"
      "      \"ProxyEnable\": {\n"
      "        \"type\": 4,\n"
      "        \"data\": \"AQAAAA==\"\n"
      "      }\n"
      "    },\n"
      "    \"server\": \"127.0.0.1:18080\",\n"
      "    \"auto_detect\": true\n"
      "  },\n"
      "  \"allow_lan\": true\n"
      "}";
  EXPECT_EQ(app::encodeAppPrefs(p), want);

  ASSERT_TRUE(app::writeAppPrefs(p));
  EXPECT_EQ(readAll(prefsFile(home)), want);
  // The mask keeps just the nine read, write and execute bits. The file must be 0600 and its
  // folder 0700, so other accounts can neither read the settings nor list the folder.
  EXPECT_EQ(fs::status(prefsFile(home)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(tempFiles(home.dir()).empty());

  auto back = app::loadAppPrefsChecked();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p) << "the backup's bytes survive the Base64 round trip";
}

TEST(Prefs, MissingFileReadsEmptyAndFirstUpdateCreatesIt) {
  TempHome home;
  // A missing file is a normal first start: the status is good and the settings are the defaults.
  // An empty file is different and counts as damaged, see DamagedFile.
  auto r = app::readAppPrefs();
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.prefs, app::appPrefs{});
  ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 1080; }));
  EXPECT_EQ(readAll(prefsFile(home)), "{\n  \"close_behavior\": \"\",\n  \"proxy_port\": 1080\n}");
}

TEST(Prefs, UnknownKeysAreDroppedAndKeysMatchRegardlessOfCase) {
  TempHome home;
  // Kill_Switch must be recognised as kill_switch and comes back in lower case. The update writes
  // the file anew from the decoded settings, so future_key, which has no field there, is gone
  // after the first update.
  writeAll(prefsFile(home), R"({"Kill_Switch": true, "future_key": [1,2], "close_behavior": "quit"})");
  ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ConnectionMode = "vpn"; }));
  EXPECT_EQ(readAll(prefsFile(home)),
            "{\n  \"close_behavior\": \"quit\",\n  \"kill_switch\": true,\n  \"connection_mode\": \"vpn\"\n}");
}

// A damaged file is kept as prefs.json.bad and the update starts from empty settings; when
// the copy cannot be written the damaged file stays and nothing is written.
TEST(Prefs, DamagedFile) {
  struct Case {
    std::string content;
    // False makes the test block the .bad name before the update, which selects the second half of
    // the checks.
    bool badWritable;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"kill_switch\": true,", true, "cut JSON"},
           {"", true, "an empty file is not JSON either"},
           {"{\"kill_switch\": \"yes\"}", true, "a value of the wrong type"},
           {"{\"kill_switch\": true,", false, ".bad cannot be written"},
       }) {
    TempHome home;
    writeAll(prefsFile(home), c.content);
    const fs::path bad = home.dir() / "prefs.json.bad";
    // A folder with something in it cannot be replaced by renaming a file over it. This makes the
    // copy fail even for root, which taking away write permission would not do.
    if (!c.badWritable) fs::create_directories(bad / "occupied");

    auto load = app::loadAppPrefsChecked();
    ASSERT_FALSE(load) << c.why;
    // Callers can tell damage from other read errors by ErrPrefsCorrupt, without parsing the
    // message.
    EXPECT_TRUE(common::Is(load.error(), app::ErrPrefsCorrupt)) << c.why;
    EXPECT_TRUE(load.error().message().starts_with("prefs: prefs.json is corrupt: ")) << load.error().message();

    auto st = app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 9000; });
    if (c.badWritable) {
      ASSERT_TRUE(st) << c.why << ": " << st.error().message();
      // The copy must equal the damaged content byte for byte, and for the empty file that means
      // an empty copy.
      EXPECT_EQ(readAll(bad), c.content) << c.why;
      EXPECT_EQ(fs::status(bad).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      // Just the port set by the update appears. The kill_switch that is still legible in the cut
      // text is not salvaged.
      EXPECT_EQ(readAll(prefsFile(home)), "{\n  \"close_behavior\": \"\",\n  \"proxy_port\": 9000\n}") << c.why;
      EXPECT_TRUE(anyDiagnosticContains("; kept as " + bad.string() + ", starting from empty settings")) << c.why;
    } else {
      ASSERT_FALSE(st) << c.why;
      EXPECT_TRUE(st.error().message().starts_with("prefs: prefs.json is corrupt: ")) << st.error().message();
      // The copy is replaced whole, so the rename over the folder is what fails.
      const std::string keeping = "; keeping it: rename " + bad.string() + ".tmp-";
      // The part of the temporary name after .tmp- is not fixed, so the message is checked in
      // three pieces: its start, this middle part and its end.
      EXPECT_NE(st.error().message().find(keeping), std::string::npos) << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with(" " + bad.string() + ": is a directory")) << st.error().message();
      // The rename failed after the temporary copy had been made, so that copy has to be removed
      // again on the error path.
      for (const auto& e : fs::directory_iterator(home.dir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("prefs.json.bad.tmp-")) << "left: " << e.path();
      }
      EXPECT_EQ(readAll(prefsFile(home)), c.content) << "the damaged file is left untouched";
    }
  }
}

// A file the provider's decoder reads is not damaged: deep nesting under an unknown key, bad
// UTF-8 and lone surrogate escapes (read as U+FFFD). Such a file keeps system_proxy_set and
// the backup through the next update and is never moved to prefs.json.bad.
TEST(Prefs, OddButValidFilesKeepTheSystemProxyState) {
  // Gives n opening brackets followed by n closing ones, so deep(2) is [[]]. With 999 arrays
  // inside the file's own object the nesting reaches 1000 levels.
  const auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The three UTF-8 bytes of U+FFFD, the character that stands in for text that cannot be decoded.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string member;  // one more member of the file
    std::string close;   // close_behavior as read
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"\"future\": " + deep(33), "quit", "33 levels under an unknown key"},
           {"\"future\": " + deep(999), "quit", "1000 levels with the file's object"},
           {"\"future\": {\"a\": [\"\xFF\\ud800\"]}", "quit", "bad text under an unknown key"},
           {"\"close_behavior\": \"qu\xFFit\"", "qu" + r + "it", "invalid UTF-8 in a value"},
           {"\"close_behavior\": \"\\udbff!\"", r + "!", "a lone surrogate escape in a value"},
       }) {
    TempHome home;
    // The file opens with close_behavior set to quit, and the case's member follows it. Two cases
    // name close_behavior again, so their expected value also shows that the last of two equal
    // keys wins.
    writeAll(prefsFile(home), "{\"close_behavior\": \"quit\", " + c.member +
                                  ", \"system_proxy_set\": true, \"system_proxy_backup\": {\"values\": "
                                  "{\"ProxyEnable\": {\"type\": 4, \"data\": \"AQAAAA==\"}}, \"server\": "
                                  "\"127.0.0.1:18080\", \"auto_detect\": true}}");
    auto load = app::loadAppPrefsChecked();
    ASSERT_TRUE(load) << c.why << ": " << load.error().message();
    EXPECT_EQ(load->CloseBehavior, c.close) << c.why;

    // The update touches an unrelated field, so whatever the decoder failed to take in would be
    // lost when the file is written anew. The checks below read the file again to find that out.
    ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.KillSwitch = true; })) << c.why;
    EXPECT_FALSE(fs::exists(home.dir() / "prefs.json.bad")) << c.why;
    auto back = app::loadAppPrefsChecked();
    ASSERT_TRUE(back) << c.why << ": " << back.error().message();
    EXPECT_TRUE(back->KillSwitch) << c.why;
    // The replacement character is itself valid text, so a second pass through the file must not
    // change the value again.
    EXPECT_EQ(back->CloseBehavior, c.close) << c.why;
    EXPECT_TRUE(back->SystemProxySet) << c.why;
    ASSERT_TRUE(back->SystemProxyBackup.has_value()) << c.why;
    EXPECT_EQ(back->SystemProxyBackup->Server, "127.0.0.1:18080") << c.why;
    EXPECT_EQ(back->SystemProxyBackup->Values.at("ProxyEnable").Data, std::string("\x01\x00\x00\x00", 4)) << c.why;
  }
}

// A link planted at one of our names in the folder never sends a write (or a read that the
// provider would see) to its target: the write replaces the link, or refuses with a clear
// error where replacing would not be safe (the lock file).
TEST(Prefs, LinksPlantedAtOurNamesAreNotFollowed) {
  // Selects the call that makes the app write to the name where the link was planted.
  enum class Name { Bad, DeviceID, Prefs, Lock };
  struct Case {
    Name name;
    const char* file;
    const char* why;
  };
  // Both kinds of link matter: through a link to a file a write would overwrite that file, and
  // through a dangling one an open that creates files would make a new file at the target. Four
  // names with two kinds give eight runs, each in a fresh home.
  for (const bool targetExists : {true, false}) {
    for (const auto& c : std::vector<Case>{
             {Name::Bad, "prefs.json.bad", "the copy of a damaged file"},
             {Name::DeviceID, "device.id", "the device id"},
             {Name::Prefs, "prefs.json", "the preferences themselves"},
             {Name::Lock, "prefs.json.lock", "the lock file"},
         }) {
      TempHome home;
      fs::create_directories(home.dir());
      const fs::path target = home.root() / "users-file";
      if (targetExists) {
        writeAll(target, "the user's data");
        // Mode 0644 differs from the 0600 the app gives its own files, so a permission change that
        // went through the link would show up at the end.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
      }
      fs::create_symlink(target, home.dir() / c.file);
      const std::string what = std::string(c.why) + (targetExists ? "" : ", dangling link");

      switch (c.name) {
        case Name::Bad: {
          // The cut JSON forces the update to keep a copy, and the link already sits at the name
          // of that copy.
          writeAll(prefsFile(home), "{\"kill_switch\": tru");
          ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 9000; })) << what;
          EXPECT_EQ(readAll(home.dir() / c.file), "{\"kill_switch\": tru") << what;
          break;
        }
        case Name::DeviceID: {
          const std::string id = app::currentDeviceID();
          EXPECT_TRUE(id.starts_with("windows-")) << what << ": " << id;
          EXPECT_EQ(readAll(home.dir() / c.file), id) << what;
          // The second call must find the id the first one stored. Without a stored file the id
          // might still look right once and then change.
          EXPECT_EQ(app::currentDeviceID(), id) << what << ": stable once stored";
          break;
        }
        case Name::Prefs: {
          ASSERT_TRUE(app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 9000; })) << what;
          // Both runs expect the new port alone, so nothing from the link's target ends up in the
          // settings.
          EXPECT_EQ(readAll(home.dir() / c.file), "{\n  \"close_behavior\": \"\",\n  \"proxy_port\": 9000\n}") << what;
          break;
        }
        case Name::Lock: {
          // Without the lock the update must not go on: it returns the error, creates no
          // prefs.json and leaves the link where it was.
          auto st = app::updateAppPrefs([](app::appPrefs& p) { p.ProxyPort = 9000; });
          ASSERT_FALSE(st) << what;
          EXPECT_EQ(st.error().message(), "prefs: open " + (home.dir() / c.file).string() + ": is a symbolic link")
              << what;
          EXPECT_FALSE(fs::exists(prefsFile(home))) << what;
          EXPECT_TRUE(fs::is_symlink(home.dir() / c.file)) << what;
          break;
        }
      }
      // The lock file is left out because there the link stays in place. For the other names the
      // link check comes first, since fs::status follows links and would otherwise report the
      // target's mode.
      if (c.name != Name::Lock) {
        EXPECT_FALSE(fs::is_symlink(home.dir() / c.file)) << what << ": the link is replaced";
        EXPECT_EQ(fs::status(home.dir() / c.file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << what;
      }
      if (targetExists) {
        EXPECT_EQ(readAll(target), "the user's data") << what;
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << what << ": the target keeps its mode";
      } else {
        // symlink_status looks at the target path itself without following links, so even a
        // dangling link created there would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << what << ": nothing is created there";
      }
    }
  }
}

TEST(Prefs, UnreadableFileFailsTheUpdateWithoutWriting) {
  TempHome home;
  fs::create_directories(prefsFile(home));  // reading a directory fails, and keeps failing
  const auto start = std::chrono::steady_clock::now();
  auto st = app::updateAppPrefs([](app::appPrefs& p) { p.KillSwitch = true; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "prefs: read: read " + prefsFile(home).string() + ": is a directory");
  // Just a lower bound is checked, so a slow machine cannot fail the test. The clock is steady, so
  // a change of the system time cannot either.
  EXPECT_GE(took, std::chrono::milliseconds(150)) << "three pauses of 50 ms between the four reads";
  // A read error is not treated as a missing or damaged file. Starting from empty settings here
  // would throw away contents that may be readable again later.
  EXPECT_TRUE(fs::is_directory(prefsFile(home)));
  EXPECT_TRUE(tempFiles(home.dir()).empty());
}

// A file that cannot be read for a moment (held by another program) is retried.
TEST(Prefs, FileUnreadableForAMomentIsRetried) {
  TempHome home;
  const fs::path ready = home.dir() / "ready.json";
  writeAll(ready, R"({"close_behavior":"quit","proxy_port":7})");
  // With a folder at the file's name the first read is bound to fail, until the swapper puts the
  // real file there.
  fs::create_directories(prefsFile(home));
  // The swap follows the first (failed) read at once: the retries have 150 ms to see it.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set before the update starts, so its first open cannot be missed. The swapper
  // sleeps in read() until that event arrives and needs no guess about timing.
  ASSERT_GE(::inotify_add_watch(watch, prefsFile(home).c_str(), IN_OPEN), 0);
  std::thread swapper([&] {
    char buf[4096];
    [[maybe_unused]] const auto n = ::read(watch, buf, sizeof buf);
    // Directory and file change places in one step: the file appears without a gap.
    ASSERT_EQ(::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, prefsFile(home).c_str(), RENAME_EXCHANGE), 0);
  });
  auto st = app::updateAppPrefs([](app::appPrefs& p) { p.KillSwitch = true; });
  // The join comes before the descriptor is closed, since the thread may still be reading from it.
  swapper.join();
  ::close(watch);
  ASSERT_TRUE(st) << st.error().message();
  // The quit value and port 7 come from the swapped-in file, which shows that a retry read it.
  // Starting from empty settings would have left the kill switch alone.
  EXPECT_EQ(readAll(prefsFile(home)),
            "{\n  \"close_behavior\": \"quit\",\n  \"kill_switch\": true,\n  \"proxy_port\": 7\n}");
}

TEST(Prefs, WriteFailureLeavesNoTemporaryFile) {
  TempHome home;
  // The folder defeats both ways of writing: a file cannot be renamed over it, and it cannot be
  // opened for writing.
  fs::create_directories(prefsFile(home) / "occupied");  // cannot be renamed over or written
  auto st = app::writeAppPrefs(app::appPrefs{});
  ASSERT_FALSE(st);
  // The message has no "prefs: " in front because writeAppPrefs is called directly. The errors
  // that come through updateAppPrefs in these tests carry that prefix.
  EXPECT_EQ(st.error().message(), "open " + prefsFile(home).string() + ": is a directory")
      << "the direct write after the renames is the result";
  EXPECT_TRUE(tempFiles(home.dir()).empty());
}

// A file that cannot be renamed over (here: a mount point, in a private mount namespace;
// on Windows: held open by another program) is written in place after the renames fail.
TEST(Prefs, FileThatCannotBeReplacedIsWrittenInPlace) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: a bind mount in a private mount namespace";
  // The process stays in the new mount namespace for the rest of its life, so tests that run later
  // in the same process are in it too.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Making every mount private, starting at the root, keeps the bind mount below from spreading
  // back to the system's namespace where mounts are shared.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempHome home;
  writeAll(prefsFile(home), R"({"proxy_port": 5})");
  // Mounting the file on itself leaves its content as it was but turns its name into a mount
  // point, which the kernel refuses to rename over. Opening and writing it still work.
  ASSERT_EQ(::mount(prefsFile(home).c_str(), prefsFile(home).c_str(), nullptr, MS_BIND, nullptr), 0);
  auto st = app::updateAppPrefs([](app::appPrefs& p) { p.KillSwitch = true; });
  EXPECT_TRUE(st) << st.error().message();
  // Port 5 survives because the old settings were read before the file was overwritten in place.
  EXPECT_EQ(readAll(prefsFile(home)), "{\n  \"close_behavior\": \"\",\n  \"kill_switch\": true,\n  \"proxy_port\": 5\n}");
  EXPECT_TRUE(tempFiles(home.dir()).empty());
  ::umount(prefsFile(home).c_str());
}

TEST(Prefs, NoConfigDirectory) {
  TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  // The value is copied into a string because unsetenv may invalidate the pointer from getenv. An
  // empty copy means there is nothing to restore at the end.
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_TRUE(app::appPrefsPath().empty());
  // Without a folder reading still succeeds, as there is simply nothing stored, while an update
  // must fail because the change would be lost.
  auto r = app::readAppPrefs();
  EXPECT_TRUE(r.status);
  auto st = app::updateAppPrefs([](app::appPrefs& p) { p.KillSwitch = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "prefs: no user config directory");

  app::App a(std::make_unique<profiledb::DB>(), {});
  EXPECT_EQ(a.GetCloseBehavior(), "tray");
  auto ks = a.SetKillSwitch(true);
  ASSERT_FALSE(ks) << "a kill switch that was not stored must not read as set";
  EXPECT_EQ(ks.error().message(), "prefs: no user config directory");
  // The diagnostic may appear only once the switch is stored, otherwise the log would claim a
  // protection that is not in force.
  EXPECT_FALSE(anyDiagnosticContains("kill switch enabled"));
  auto mode = a.SetConnectionMode("vpn");
  ASSERT_FALSE(mode);
  // SetConnectionMode puts its own code in front of the cause, while SetKillSwitch above hands the
  // error on unchanged.
  EXPECT_EQ(mode.error().message(), "connection-mode-save-failed: prefs: no user config directory");
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

// One writer's update: the shared counter, and a field of its own for writers 0 to 4.
common::Status bumpPrefs(int t) {
  return app::updateAppPrefs([&](app::appPrefs& p) {
    // The new value depends on the one just read. If two writers started from the same number, one
    // step would be lost and the final count would fall short.
    p.ProxyPort += 1;
    // Each of these writers stores the same value in every round. If its field is missing at the
    // end, another writer has put back an older copy of the whole file.
    if (t == 0) p.KillSwitch = true;
    if (t == 1) p.ConnectionMode = "proxy";
    if (t == 2) p.CloseBehavior = "quit";
    if (t == 3) p.LastUpdatePromptBuild = 919;
    if (t == 4) p.LastUpdatePromptUnix = 1765000000;
  });
}

// Every writer's change survives: 8 threads, each its own field and a shared counter.
TEST(Prefs, ConcurrentUpdatesLoseNothing) {
  TempHome home;
  // Eight threads with 25 rounds each make 200 updates, and the port must end at exactly that
  // number.
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = bumpPrefs(t);
        // A failed ASSERT leaves just this thread's lambda. The other threads go on, and the main
        // thread still joins them all.
        ASSERT_TRUE(st) << st.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto p = app::loadAppPrefsChecked();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ProxyPort, kThreads * kRounds);
  EXPECT_TRUE(p->KillSwitch);
  EXPECT_EQ(p->ConnectionMode, "proxy");
  EXPECT_EQ(p->CloseBehavior, "quit");
  EXPECT_EQ(p->LastUpdatePromptBuild, 919);
}

// The same across processes (the service and the command line write prefs.json too): each
// process its own field and a shared counter.
TEST(Prefs, ConcurrentProcessesLoseNothing) {
  TempHome home;
  // Six processes with 40 rounds each must bring the port to 240. A lock that works only between
  // the threads of one process would not be enough here.
  constexpr int kProcesses = 6, kRounds = 40;
  std::vector<pid_t> children;
  for (int t = 0; t < kProcesses; ++t) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto st = bumpPrefs(t);
        // The child leaves through _exit so that it neither returns into the test body, where it
        // would fork more writers, nor flushes output buffers inherited from the parent. The exit
        // code is its only report.
        if (!st) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting in start order is fine whatever order the children finish in, since an ended child
    // keeps its status until it is collected.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so that is tested first. A child killed
    // by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  auto p = app::loadAppPrefsChecked();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ProxyPort, kProcesses * kRounds);
  EXPECT_TRUE(p->KillSwitch);
  EXPECT_EQ(p->ConnectionMode, "proxy");
  EXPECT_EQ(p->CloseBehavior, "quit");
  EXPECT_EQ(p->LastUpdatePromptBuild, 919);
  EXPECT_EQ(p->LastUpdatePromptUnix, 1765000000);
  EXPECT_TRUE(tempFiles(home.dir()).empty());
}

TEST(Prefs, CloseBehaviorAndKillSwitchMethods) {
  TempHome home;
  apptest::AppHarness h;
  struct Case { std::string stored, want; };
  // Space around the stored value is ignored but case is not: "  quit\t" reads as quit, while
  // Quit, like any other unknown or empty value, reads as tray.
  for (const auto& c : std::vector<Case>{
           {"  quit\t", "quit"}, {"Quit", "tray"}, {"tray", "tray"}, {"", "tray"}, {"minimize", "tray"}}) {
    // The value is quoted by jsonQuote because a raw tab is not allowed inside a JSON string, and
    // the file would then count as damaged.
    writeAll(prefsFile(home), "{\"close_behavior\": " + common::jsonQuote(c.stored) + "}");
    auto r = h.call("GetCloseBehavior");
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value.as_string(), c.want) << c.stored;
  }
  // The file is damaged behind the running app's back, and the next calls already notice it, so
  // the getters do not answer from a value read earlier.
  writeAll(prefsFile(home), "{broken");
  EXPECT_EQ(h.call("GetCloseBehavior").value.as_string(), "tray") << "a read error reads as tray";
  EXPECT_FALSE(h.call("GetKillSwitch").value.as_bool());

  fs::remove(prefsFile(home));
  // Arguments are passed as JSON text, so the inner quotes belong to the string and the spaces are
  // part of its value.
  EXPECT_TRUE(h.call("SetCloseBehavior", R"(" quit ")").ok);
  EXPECT_EQ(h.call("GetCloseBehavior").value.as_string(), "quit");
  // An unknown value is not refused: the call succeeds, and the setting then reads as tray in
  // place of the earlier quit.
  EXPECT_TRUE(h.call("SetCloseBehavior", R"("sideways")").ok);
  EXPECT_EQ(h.call("GetCloseBehavior").value.as_string(), "tray");

  auto on = h.call("SetKillSwitch", "true");
  ASSERT_TRUE(on.ok) << on.raw;
  // Success is reported by ok alone; the method has no result, which arrives as null.
  EXPECT_TRUE(on.value.is_null());
  EXPECT_TRUE(h.call("GetKillSwitch").value.as_bool());
  EXPECT_TRUE(anyDiagnosticContains("kill switch enabled"));
  // The string is not converted to a bool. The error names the method and the argument's position,
  // counted from one.
  EXPECT_EQ(h.call("SetKillSwitch", R"("yes")").error,
            "SetKillSwitch: argument 1: json: cannot unmarshal string into value of type bool");
}

}  // namespace
