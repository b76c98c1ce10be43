// A console closed, a logoff or a shutdown: the handler holds the process until the run has
// cleaned up; Ctrl+C and Ctrl+Break only ask it to stop.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/console_stop.h"

namespace {

TEST(ConsoleStop, TheSystemsEndingEventsWaitForTheRunsCleanup) {
  struct Case {
    DWORD type;
    bool waits;
  };
  for (const auto& c : {Case{CTRL_CLOSE_EVENT, true}, Case{CTRL_LOGOFF_EVENT, true}, Case{CTRL_SHUTDOWN_EVENT, true},
                        Case{CTRL_C_EVENT, false}, Case{CTRL_BREAK_EVENT, false}}) {
    SCOPED_TRACE(c.type);
    std::stop_source stop;
    platform::windows::ConsoleStop console(stop);
    std::atomic<bool> cleanedUp{false};
    // The run: ends when asked, puts the network back, then says so.
    std::thread run([&] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop.get_token(), [] { return false; });
      if (!c.waits) return;
      cleanedUp = true;
      console.finished();
    });
    EXPECT_TRUE(console.onEvent(c.type));
    EXPECT_TRUE(stop.stop_requested());
    if (c.waits) {
      EXPECT_TRUE(cleanedUp.load()) << "the handler returned before the cleanup";
    }
    run.join();
  }
}

}  // namespace
