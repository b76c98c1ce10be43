// The system's random source.
#include <gtest/gtest.h>

#include <set>

#include "common/random.h"

namespace {

// Random bytes must come in exactly the length asked for, from none to 1 MiB, and repeated draws
// must differ.
TEST(Random, EveryLengthIncludingNone) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1} << 20}) {
    auto b = common::randomBytes(n);
    ASSERT_TRUE(b) << n << ": " << b.error().message();
    EXPECT_EQ(b->size(), n);
  }
  // The set drops duplicates, so a repeated draw would lower the count.
  std::set<common::Bytes> draws;
  for (int i = 0; i < 16; ++i) draws.insert(*common::randomBytes(16));
  EXPECT_EQ(draws.size(), 16u);
}

}  // namespace
