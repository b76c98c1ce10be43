// tests/bbr/structures_test.cpp
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bbr/packet_number_indexed_queue.h"
#include "bbr/ring_buffer.h"
#include "bbr/windowed_filter.h"

namespace {

TEST(RingBuffer, GrowsPastItsFirstCapacityKeepingOrder) {
  bbr::RingBuffer<int> ring;
  EXPECT_EQ(ring.capacity(), 256u);
  // Wrap the head around first so growth has to unroll a split ring.
  for (int i = 0; i < 200; ++i) ring.pushBack(-1);
  ring.popFrontN(200);
  for (int i = 0; i < 700; ++i) ring.pushBack(i);
  // 700 entries do not fit in 512 slots, and 1024 is the next power of two.
  EXPECT_EQ(ring.capacity(), 1024u);
  ASSERT_EQ(ring.size(), 700u);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(ring[static_cast<std::size_t>(i)], i) << "index " << i;
  ring.popFrontN(699);
  EXPECT_EQ(ring.front(), 699);
  EXPECT_EQ(ring.back(), 699);
  // Asking for more than is left, five from a ring of one, empties it instead of letting the size
  // wrap below zero.
  ring.popFrontN(5);
  EXPECT_TRUE(ring.empty());
}

TEST(PacketNumberIndexedQueue, HolesRemovalAndTrim) {
  bbr::PacketNumberIndexedQueue<int> q;
  EXPECT_EQ(q.LastPacket(), -1);
  ASSERT_TRUE(q.Emplace(10, 100));
  ASSERT_TRUE(q.Emplace(11, 110));
  ASSERT_TRUE(q.Emplace(15, 150));  // 12..14 skipped
  EXPECT_FALSE(q.Emplace(15, 1)) << "a number twice";
  EXPECT_FALSE(q.Emplace(13, 1)) << "out of order";
  // Slots cover the whole span from 10 to 15, holes included, while the present count skips 12, 13
  // and 14.
  EXPECT_EQ(q.EntrySlotsUsed(), 6u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3u);
  // A hole inside the span and a number past its end look the same to the caller: both give a null
  // pointer.
  EXPECT_EQ(q.GetEntry(13), nullptr);
  EXPECT_EQ(q.GetEntry(16), nullptr);
  ASSERT_NE(q.GetEntry(15), nullptr);
  EXPECT_EQ(*q.GetEntry(15), 150);

  // Removing the first entry trims the front up to the next present one.
  EXPECT_TRUE(q.Remove(11));
  // 11 went first and left a hole, so removing 10 moves the front over 11 and the skipped 12 to 14
  // in one go.
  EXPECT_TRUE(q.Remove(10));
  EXPECT_EQ(q.FirstPacket(), 15);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_FALSE(q.Remove(10));

  ASSERT_TRUE(q.Emplace(16, 160));
  ASSERT_TRUE(q.Emplace(17, 170));
  // The bound is exclusive: 15 and 16 go, 17 stays. A bound beyond the last entry, as with 100
  // below, empties the queue.
  q.RemoveUpTo(17);
  EXPECT_EQ(q.FirstPacket(), 17);
  EXPECT_EQ(q.GetEntry(16), nullptr);
  EXPECT_EQ(*q.GetEntry(17), 170);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  // Empty again: any number may start it anew.
  EXPECT_TRUE(q.Emplace(3, 30));
  EXPECT_EQ(*q.GetEntry(3), 30);
}

TEST(WindowedFilter, KeepsTheMaxForAWindowWithRefreshedBackups) {
  using Filter = bbr::WindowedFilter<std::uint64_t, bbr::MaxFilter<std::uint64_t>>;
  // The window is 10 rounds, and a sample expires only when it is older than that. The 500 from
  // round 1 is 10 rounds old at round 11 and still best; at round 12 it is 11 old and the 400 from
  // round 5 takes over.
  Filter f(10, 0, 0);
  struct Step { std::uint64_t sample, round, best, second, third; const char* why; };
  // The steps share one filter, so each row depends on the ones before it and cannot be moved or
  // dropped alone.
  for (const Step& s : std::vector<Step>{
           {500, 1, 500, 500, 500, "first sample fills all three"},
           {300, 2, 500, 500, 500, "lower, within a quarter window: nothing changes"},
           {200, 4, 500, 200, 200, "over a quarter window on: second and third refreshed"},
           {400, 5, 500, 400, 400, "above the second: second and third"},
           {100, 11, 500, 400, 100, "over half a window after the third: third refreshed"},
           {100, 12, 400, 100, 100, "the best from round 1 has expired"},
           {100, 16, 100, 100, 100, "400 from round 5 has expired too"},
           {600, 17, 600, 600, 600, "a new best resets"},
       }) {
    f.Update(s.sample, s.round);
    EXPECT_EQ(f.GetBest(), s.best) << s.why;
    EXPECT_EQ(f.GetSecondBest(), s.second) << s.why;
    EXPECT_EQ(f.GetThirdBest(), s.third) << s.why;
  }
}

}  // namespace
