// Calls in progress and a close that waits for them, with real threads.
#include "common/use_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(UseGate, CloseWaitsForTheCallInsideAndShutsTheGate) {
  common::UseGate gate;
  ASSERT_TRUE(gate.enter());
  std::promise<void> woken;
  auto closing = std::async(std::launch::async, [&] {
    return gate.close([&] { woken.set_value(); });
  });
  // The gate is shut before close waits: a new call is refused while the first is inside.
  ASSERT_EQ(woken.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "close returned with a call inside";
  gate.leave();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_FALSE(gate.close()) << "only the first close closes";
}

TEST(UseGate, NoCallIsInsideOnceCloseReturns) {
  common::UseGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      ++started;
      while (gate.enter()) {
        ++inside;
        std::this_thread::yield();
        --inside;
        gate.leave();
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  ASSERT_TRUE(gate.close());
  EXPECT_EQ(inside.load(), 0);
  for (auto& c : callers) c.join();
}

}  // namespace
