// Many command-line processes change the profile store and the preferences at the same
// moment, as the service, the command line and the application may: afterwards both files
// read, and every change a process answered "ok" for is in them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/prefs.h"
#include "common/atomic_file.h"
#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"

// Seeds a store of 300 profiles and a preferences file in a temporary home, starts 36 command-line
// processes at once that each change one of the two files, then reads both files back. runTogether
// releases the children and fills in each Child's pid, raw wait status and output path. The test
// body looks children up by index afterwards, so the 24 node choices have to be pushed before the
// preference changes.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kProfiles = 300;

// Token, '@', then the server with its colon turned into an underscore, so it has to agree with
// Server and PromoCode in seedStore: 12 gives "tok-12@localhost_999".
std::string profileIDOf(int i) { return "tok-" + std::to_string(i) + "@localhost_999"; }

// Profile i is written at position i, and the test later finds it again by that position. No
// profile gets a selected node here.
std::string seedStore() {
  std::vector<profiledb::Profile> all;
  for (int i = 0; i < kProfiles; ++i) {
    profiledb::Profile p;
    p.ID = profileIDOf(i);
    p.Server = "localhost:999";
    p.PromoCode = "tok-" + std::to_string(i);
    p.Username = "user " + std::to_string(i);
    for (int n = 1; n <= 4; ++n) {
      // The IDs n1 to n4 are the ones the SelectNode children ask for.
      p.Nodes.push_back(profiledb::Node{.ID = "n" + std::to_string(n),
                                        .Name = "Node " + std::to_string(n),
                                        .Host = "10.0." + std::to_string(n) + ".1",
                                        .ControlPort = 8443,
                                        .Online = true});
    }
    p.ClientRouting = profiledb::defaultClientRoutingSettings();
    p.ClientRoutingConfigured = true;
    all.push_back(std::move(p));
  }
  return profiledb::encodeFile(all);
}

// The children change close_behavior from "tray" to "quit", while no child touches the two
// system_proxy fields. Finding those at the end shows that a writer keeps what it did not change.
const std::string kPrefs =
    "{\"close_behavior\": \"tray\", \"system_proxy_set\": true, \"system_proxy_backup\": {\"values\": "
    "{\"ProxyEnable\": {\"type\": 4, \"data\": \"AQAAAA==\"}}, \"server\": \"127.0.0.1:18080\"}}";

// args leaves out the program name. status is the raw value from waitpid, and its initial -1 does
// not decode as a normal exit, so a child that was never waited for cannot pass as successful.
struct Child {
  std::vector<std::string> args;
  pid_t pid = -1;
  int status = -1;
  fs::path output;
};

// Forks every child first; they all wait on one pipe, and closing it starts them together.
void runTogether(std::vector<Child>& children, const fs::path& home) {
  // No desktop proxy settings for the children (GIO keeps them in memory only), so the start-up
  // recovery leaves the seeded system-proxy mark alone: it is the field nobody changes.
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + home.string(), "OSTRELL_CLOCK_SOURCE=none",
                               "GSETTINGS_BACKEND=memory"};
  // Inherited values of the three variables are dropped, so each appears once in the children's
  // environment.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("OSTRELL_CLOCK_SOURCE=") &&
        !v.starts_with("GSETTINGS_BACKEND=")) {
      env.emplace_back(v);
    }
  }
  // These are pointers into the strings of env, which must not change or go away before the last
  // fork. execve needs the closing null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int gate[2];
  // O_CLOEXEC keeps both pipe ends out of the program that the child becomes.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  for (std::size_t i = 0; i < children.size(); ++i) {
    Child& c = children[i];
    c.output = home / ("out-" + std::to_string(i));
    std::vector<char*> argv;
    // argv is complete before the fork, which leaves the child little more than system calls to
    // make before execve.
    std::string bin = OSTRELL_CLI_BIN;
    argv.push_back(bin.data());
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    c.pid = ::fork();
    ASSERT_GE(c.pid, 0);
    // The child has to close its own copy of the write end: while any copy is open, the read below
    // never sees end of file.
    if (c.pid == 0) {
      ::close(gate[1]);
      char byte;
      // Nothing is ever written to the pipe. The read blocks until the last write end closes and
      // then returns 0, and a negative result, such as an interrupted call, is tried again.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      // Both output streams go to this file for describe(). If execve fails, the child leaves with
      // 127, which the test reports as a failed process.
      const int out = ::open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Waiting in list order is fine, as a child that ends early keeps its status until it is
  // collected.
  for (auto& c : children) ::waitpid(c.pid, &c.status, 0);
}

// Prints the raw wait status, so an exit code of 1 shows as 256 on Linux.
std::string describe(const Child& c) {
  std::string args;
  for (const auto& a : c.args) args += " " + a;
  auto out = common::readFile(c.output);
  return "ostrell-cli" + args + " (status " + std::to_string(c.status) + "): " + (out ? *out : "");
}

TEST(ConcurrentProcesses, EveryChangeReportedAsSavedIsInTheFiles) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/ostrell-writers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  // A destructor, because a failing ASSERT returns from the test early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{home};
  const fs::path dir = home / "ZR VPN";
  ASSERT_TRUE(common::createPrivateDirs(dir));
  ASSERT_TRUE(common::writeFileAtomic(dir / "profiles.db.json", seedStore()));
  ASSERT_TRUE(common::writeFileAtomic(dir / "prefs.json", kPrefs));

  // 24 node choices on distinct profiles, and 12 preference changes of three kinds.
  std::vector<Child> children;
  for (int i = 0; i < 24; ++i) {
    // The profiles are 0, 12, 24 up to 276, so no two children compete for one; i = 5 picks n2 on
    // profile 60.
    children.push_back({{"call", "SelectNode", profileIDOf(i * 12), "n" + std::to_string(1 + i % 4)}});
  }
  for (int i = 0; i < 4; ++i) {
    // Repeated changes carry the same value, so the result does not depend on which process writes
    // last.
    children.push_back({{"call", "SetKillSwitch", "true"}});
    children.push_back({{"call", "SetCloseBehavior", "quit"}});
    children.push_back({{"call", "SetConnectionMode", "vpn"}});
  }
  runTogether(children, home);

  for (const auto& c : children) {
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << describe(c);
  }
  auto store = profiledb::openFile(dir / "profiles.db.json");
  ASSERT_TRUE(store) << "the store must read: " << store.error().message();
  const auto all = (*store)->Snapshot();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProfiles));
  for (int i = 0; i < 24; ++i) {
    const Child& c = children[static_cast<std::size_t>(i)];
    // Only a process that reported success owes its change; the failed ones were already reported
    // above.
    if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) continue;
    const auto& p = all[static_cast<std::size_t>(i * 12)];
    EXPECT_EQ(p.SelectedNodeID, c.args[3]) << "lost: " << describe(c);
    EXPECT_TRUE(p.SelectedNodeExplicit) << p.ID;
  }

  auto prefsText = common::readFile(dir / "prefs.json");
  ASSERT_TRUE(prefsText);
  auto prefs = app::decodeAppPrefs(*prefsText);
  ASSERT_TRUE(prefs) << "prefs.json must read: " << prefs.error().message();
  EXPECT_TRUE(prefs->KillSwitch) << *prefsText;
  EXPECT_EQ(prefs->CloseBehavior, "quit") << *prefsText;
  EXPECT_EQ(prefs->ConnectionMode, "vpn") << *prefsText;
  EXPECT_TRUE(prefs->SystemProxySet) << *prefsText;
  EXPECT_TRUE(prefs->SystemProxyBackup.has_value()) << *prefsText;
  EXPECT_FALSE(fs::exists(dir / "prefs.json.bad"));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort before the exact comparison. The two lock files
  // are expected to stay.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"prefs.json", "prefs.json.lock", "profiles.db.json",
                                            "profiles.db.json.lock"}))
      << "no temporary file is left behind";
}

}  // namespace
