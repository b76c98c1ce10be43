// The Linux desktop-session ports: the one-shot autostart entry, the running-instance mark
// and the session-end watcher against a private D-Bus daemon and real signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/linux/desktop_session.h"
#include "profiledb/temp_home.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::linuxos::SessionEndWatcher;

TEST(LogonEntry, AnAutostartEntryThatRunsTheRestoreOnlyStart) {
  profiledb_test::TempHome home;
  auto entry = platform::linuxos::xdgLogonEntry("/opt/Ost rell/bin/ostrell-cli");
  ASSERT_TRUE(entry.arm());
  const auto path = home.root() / "config" / "autostart" / "ostrell-proxy-restore.desktop";
  EXPECT_EQ(profiledb_test::readAll(path),
            "[Desktop Entry]\nType=Application\nName=Ostrell: restore proxy settings\n"
            "Exec=\"/opt/Ost rell/bin/ostrell-cli\" --restore-system-proxy\nNoDisplay=true\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(entry.disarm());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(entry.disarm()) << "removing a missing entry succeeds";
  // Characters the Exec key reserves are escaped, so the path stays one argument.
  EXPECT_EQ(platform::linuxos::desktopExec("/a\"b$c`d\\e%f", "--x"), R"("/a\\"b\\$c\\`d\\\\e%%f" --x)");
}

TEST(InstanceMark, TheLockMarksARunningInstance) {
  profiledb_test::TempHome home;
  EXPECT_FALSE(platform::linuxos::instanceRunning());
  {
    auto mark = platform::linuxos::InstanceMark::acquire();
    ASSERT_TRUE(mark) << mark.error().message();
    EXPECT_TRUE(platform::linuxos::instanceRunning());
    EXPECT_FALSE(platform::linuxos::InstanceMark::acquire()) << "one instance at a time";
  }
  EXPECT_FALSE(platform::linuxos::instanceRunning());
}

// Counts the watcher's calls; waits are on the condition, not on time.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0, quit = 0;
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ended >= n; });
  }
};

sd_bus* connect(const std::string& address) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0) {
    sd_bus_unref(b);
    return nullptr;
  }
  return b;
}

int emitPrepare(sd_bus* b, bool starting) {
  int r = sd_bus_emit_signal(b, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                             "b", starting ? 1 : 0);
  if (r >= 0) r = sd_bus_flush(b);
  return r;
}

// Pings the one connection on the bus that is not one of ours (the watcher's).
int pingWatcher(sd_bus* from, std::vector<sd_bus*> ours) {
  char** names = nullptr;
  int r = sd_bus_list_names(from, &names, nullptr);
  if (r < 0) return r;
  std::string watcher;
  for (char** n = names; n && *n; ++n) {
    bool mine = false;
    for (sd_bus* b : ours) {
      const char* u = nullptr;
      mine |= sd_bus_get_unique_name(b, &u) >= 0 && std::string(u) == *n;
    }
    if ((*n)[0] == ':' && !mine) watcher = *n;
    free(*n);
  }
  free(names);
  if (watcher.empty()) return -ENOENT;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(from, watcher.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &err, nullptr, "");
  sd_bus_error_free(&err);
  return r;
}

TEST(SessionEnd, LogindsShutdownNoticeFromLogindOnly) {
  testsupport::ChildProcess daemon({"dbus-daemon", "--session", "--nofork", "--print-address"});
  const std::string address = daemon.waitForLine("unix:", 10s);
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
  Calls calls;
  std::atomic<bool> genuineSent{false};
  std::vector<bool> afterGenuine;  // for each call: had logind's notice been sent?
  auto w = SessionEndWatcher::start(
      [&] {
        std::lock_guard lock(calls.mu);
        ++calls.ended;
        afterGenuine.push_back(genuineSent.load());
        calls.cv.notify_all();
      },
      [&] { ++calls.quit; }, {.signals = false, .busAddress = "unix:" + address});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->listeningToLogind());

  sd_bus* impostor = connect("unix:" + address);
  sd_bus* logind = connect("unix:" + address);
  ASSERT_TRUE(impostor && logind);
  ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
  ASSERT_GE(emitPrepare(impostor, true), 0);  // not the name the watcher listens to
  ASSERT_GE(emitPrepare(logind, false), 0);   // a shutdown that was cancelled
  // The watcher answers a ping once it has handled what came before it: then neither of
  // those two may have counted.
  ASSERT_GE(pingWatcher(logind, {impostor, logind}), 0);
  {
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.ended, 0) << "only logind's notice of a starting shutdown counts";
  }
  genuineSent = true;
  ASSERT_GE(emitPrepare(logind, true), 0);
  ASSERT_TRUE(calls.waitFor(1));
  {
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(afterGenuine, std::vector<bool>{true});
  }
  EXPECT_EQ(calls.quit, 0) << "the shutdown notice does not quit by itself";
  sd_bus_flush_close_unref(impostor);
  sd_bus_flush_close_unref(logind);
  w->reset();
  ::kill(daemon.pid(), SIGTERM);
}

TEST(SessionEnd, SighupAndSigtermEndTheSession) {
  Calls calls;
  auto w = SessionEndWatcher::start(
      [&] {
        std::lock_guard lock(calls.mu);
        ++calls.ended;
        calls.cv.notify_all();
      },
      [&] { ++calls.quit; }, {.signals = true, .busAddress = "unix:path=/nonexistent/bus"});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE((*w)->listeningToLogind()) << "an unreachable bus leaves only the signals";
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(calls.waitFor(1));
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(calls.waitFor(2));
  w->reset();
  EXPECT_EQ(calls.quit, 2);
}

}  // namespace
