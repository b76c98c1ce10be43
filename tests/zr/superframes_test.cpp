// Superframe reassembly: order, duplicates, expiry, header changes and the bounds that
// keep forged fragments from growing the table.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "zr/superframes.h"

namespace {

using Clock = zr::SuperframeTable::Clock;
// Serves both as the session in a fragment's header and as the one passed to consume, so the two
// agree unless a case asks otherwise.
constexpr std::uint32_t kSession = 0xCAFEF00D;

// Lays out the 20-byte header in big-endian order: session at 0, the magic "zrSF" at 4, reassembly
// ID at 8, index at 12, count at 14 and total length at 16, then the body. Nothing is validated
// here, so the tests can also build headers that consume has to refuse.
common::Bytes fragment(std::uint32_t id, std::uint16_t index, std::uint16_t count,
                       std::uint32_t total, const common::Bytes& body,
                       std::uint32_t session = kSession) {
  common::Bytes d(20 + body.size());
  common::storeBigEndian32(d.data(), session);
  d[4] = 'z'; d[5] = 'r'; d[6] = 'S'; d[7] = 'F';
  common::storeBigEndian32(d.data() + 8, id);
  common::storeBigEndian16(d.data() + 12, index);
  common::storeBigEndian16(d.data() + 14, count);
  common::storeBigEndian32(d.data() + 16, total);
  std::copy(body.begin(), body.end(), d.begin() + 20);
  return d;
}

TEST(Superframes, OutOfOrderWithDuplicateCompletesInIndexOrder) {
  zr::SuperframeTable t;
  const auto now = Clock::now();
  const common::Bytes a{1, 2}, b{3}, c{4, 5, 6};
  ASSERT_FALSE(t.consume(kSession, fragment(7, 2, 3, 6, c), now)->complete);
  ASSERT_FALSE(t.consume(kSession, fragment(7, 0, 3, 6, a), now)->complete);
  ASSERT_FALSE(t.consume(kSession, fragment(7, 0, 3, 6, a), now)->complete) << "duplicate changes nothing";
  // Index 1 is the last one missing. The bodies hold 2 + 1 + 3 = 6 bytes, which is the announced
  // total, and they are joined by index although index 2 came first.
  auto done = t.consume(kSession, fragment(7, 1, 3, 6, b), now);
  ASSERT_TRUE(done && done->complete);
  EXPECT_EQ(common::Bytes(t.frame().begin(), t.frame().end()), (common::Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_TRUE(zr::isSuperframeFragment(fragment(1, 0, 1, 1, {9})));
  // 28 bytes are enough for the fragment header, so the refusal rests on bytes 4 to 7, which are
  // zero here instead of the magic.
  common::Bytes frame(28, 0);
  EXPECT_FALSE(zr::isSuperframeFragment(frame)) << "a data frame's sequence is not the magic";
}

// Several rows miss the rule by the smallest step: the session plus one, an index equal to the
// count, a count of 129 and a total of 262145, where the last test of these shows 128 and 262144
// being accepted.
TEST(Superframes, BadFragmentsTable) {
  struct Case { common::Bytes d; const char* error; };
  for (const auto& c : std::vector<Case>{
           {fragment(1, 0, 2, 4, {1}, kSession + 1), "UDP superframe session mismatch"},
           {fragment(1, 0, 0, 4, {1}), "invalid UDP superframe header"},
           {fragment(1, 0, 129, 4, {1}), "invalid UDP superframe header"},
           {fragment(1, 2, 2, 4, {1}), "invalid UDP superframe header"},
           {fragment(1, 0, 2, 0, {1}), "invalid UDP superframe header"},
           {fragment(1, 0, 2, 262145, {1}), "invalid UDP superframe header"},
           {fragment(1, 0, 2, 4, {}), "invalid UDP superframe fragment"},
           {fragment(1, 0, 2, 2, {1, 2, 3}), "invalid UDP superframe fragment"},
       }) {
    zr::SuperframeTable t;
    auto r = t.consume(kSession, c.d, Clock::now());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A bad fragment for an ID that is being reassembled drops what was gathered: the fragment
// that would have completed it starts a new reassembly instead.
TEST(Superframes, BadFragmentDiscardsThePendingReassemblyOfItsID) {
  struct Case { common::Bytes bad; const char* error; };
  for (const auto& c : std::vector<Case>{
           {fragment(9, 0, 0, 4, {1}), "invalid UDP superframe header"},
           {fragment(9, 2, 2, 4, {1}), "invalid UDP superframe header"},
           {fragment(9, 0, 2, 262145, {1}), "invalid UDP superframe header"},
           {fragment(9, 1, 2, 4, {}), "invalid UDP superframe fragment"},
           {fragment(9, 1, 2, 2, {1, 2, 3}), "invalid UDP superframe fragment"},
           {fragment(9, 1, 3, 4, {3, 4}), "UDP superframe metadata changed"},
       }) {
    SCOPED_TRACE(c.error);
    zr::SuperframeTable t;
    const auto now = Clock::now();
    // ID 7 is the bystander: it is half complete like ID 9 and must survive the bad fragment sent
    // for ID 9.
    ASSERT_TRUE(t.consume(kSession, fragment(7, 0, 2, 4, {1, 2}), now));
    ASSERT_TRUE(t.consume(kSession, fragment(9, 0, 2, 4, {1, 2}), now));
    auto r = t.consume(kSession, c.bad, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(t.pending(), 1u) << "only the other ID is still pending";
    // With the old fragment 0 still held, this one would bring 2 + 2 = 4 bytes and complete the
    // frame, so an incomplete result shows that the old state is gone.
    auto rest = t.consume(kSession, fragment(9, 1, 2, 4, {3, 4}), now);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->complete) << "fragment 0 of ID 9 was discarded";
    auto other = t.consume(kSession, fragment(7, 1, 2, 4, {3, 4}), now);
    ASSERT_TRUE(other && other->complete) << "ID 7 was left alone";
  }
}

// Datagrams that are not fragments (too short for the header, or without the magic) are
// refused by the table itself, whoever feeds it.
TEST(Superframes, ConsumeRefusesWhatIsNotAFragment) {
  // 22 bytes in all. The cuts at 4 and 19 bytes below end just before the magic and one byte short
  // of a whole header.
  const auto full = fragment(3, 0, 2, 4, {1, 2});
  common::Bytes noMagic = full;
  noMagic[6] = 'X';
  for (const auto& d : std::vector<common::Bytes>{
           {},
           common::Bytes(full.begin(), full.begin() + 4),
           common::Bytes(full.begin(), full.begin() + 19),
           noMagic,
       }) {
    SCOPED_TRACE(d.size());
    zr::SuperframeTable t;
    // The pending reassembly has the same ID 3 as the datagrams under test, so one that was
    // wrongly taken for a fragment could complete or discard it and would show in pending.
    ASSERT_TRUE(t.consume(kSession, fragment(3, 1, 2, 4, {3, 4}), Clock::now()));
    // Exactly the bytes of d on the heap, so that a read past them is caught by the sanitizer.
    auto exact = std::make_unique<std::uint8_t[]>(d.size());
    std::copy(d.begin(), d.end(), exact.get());
    auto r = t.consume(kSession, common::ByteView(exact.get(), d.size()), Clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a UDP superframe fragment");
    EXPECT_EQ(t.pending(), 1u) << "a datagram that is not a fragment touches no reassembly";
  }
}

TEST(Superframes, ExpiresAfterTwoSecondsNotAtTwo) {
  struct Case { std::chrono::milliseconds later; bool completes; };
  for (const auto& c : std::vector<Case>{
           {std::chrono::milliseconds(1999), true},
           {std::chrono::milliseconds(2000), true},
           {std::chrono::milliseconds(2001), false},
       }) {
    SCOPED_TRACE(c.later.count());
    zr::SuperframeTable t;
    const auto t0 = Clock::now();
    ASSERT_TRUE(t.consume(kSession, fragment(5, 0, 2, 2, {1}), t0));
    auto r = t.consume(kSession, fragment(5, 1, 2, 2, {2}), t0 + c.later);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->complete, c.completes);
    // After 2001 ms the first fragment has expired and the second opens a reassembly of its own,
    // which leaves one pending instead of none.
    EXPECT_EQ(t.pending(), c.completes ? 0u : 1u);
  }
}

TEST(Superframes, AFullTableEvictsTheOldestReassembly) {
  zr::SuperframeTable t;
  const auto t0 = Clock::now();
  // Ages run against the IDs, so neither ID order nor insertion order can stand in for age.
  const auto idAt = [](std::uint32_t age) { return 1000 - (age * 37) % 64; };
  // idAt(0) is 1000, idAt(1) is 963 and idAt(2) is 990. Because 37 is odd, ages below 64 get
  // distinct IDs, so a later fragment does not land on an earlier entry.
  for (std::uint32_t i = 0; i < zr::kSuperframeMaxPending; ++i) {
    ASSERT_TRUE(t.consume(kSession, fragment(idAt(i), 0, 2, 4, {1, 2}), t0 + std::chrono::milliseconds(i)));
  }
  ASSERT_EQ(t.pending(), zr::kSuperframeMaxPending);
  // The first entry is now 100 ms old, far from the two-second expiry, so whatever disappears was
  // evicted to make room.
  const auto later = t0 + std::chrono::milliseconds(100);
  ASSERT_TRUE(t.consume(kSession, fragment(4242, 0, 2, 4, {1, 2}), later));
  EXPECT_EQ(t.pending(), zr::kSuperframeMaxPending);
  // The second oldest and the newest are still there...
  for (const std::uint32_t age : {std::uint32_t{1}, std::uint32_t{zr::kSuperframeMaxPending - 1}}) {
    auto r = t.consume(kSession, fragment(idAt(age), 1, 2, 4, {3, 4}), later);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete) << "age " << age;
  }
  // ...the oldest was the one to go.
  auto oldest = t.consume(kSession, fragment(idAt(0), 1, 2, 4, {3, 4}), later);
  // The two completions above freed their slots, so this fragment needs no eviction. With fragment
  // 0 gone it merely starts again.
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(oldest->complete);
}

TEST(Superframes, ExpiryMetadataChangeAndLengthMismatch) {
  zr::SuperframeTable t;
  const auto t0 = Clock::now();
  ASSERT_TRUE(t.consume(kSession, fragment(5, 0, 2, 2, {1}), t0));
  // More than two seconds later the first fragment is gone: this one starts over.
  ASSERT_FALSE(t.consume(kSession, fragment(5, 1, 2, 2, {2}), t0 + std::chrono::milliseconds(2001))->complete);
  EXPECT_EQ(t.pending(), 1u);

  ASSERT_TRUE(t.consume(kSession, fragment(6, 0, 4, 8, {1, 2}), t0));
  // The total stays 8 and the count goes from 4 to 3: a different count alone breaks the match
  // with the first fragment.
  auto changed = t.consume(kSession, fragment(6, 1, 3, 8, {3, 4}), t0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "UDP superframe metadata changed");

  zr::SuperframeTable u;
  ASSERT_TRUE(u.consume(kSession, fragment(8, 0, 2, 5, {1, 2}), t0));
  // Both fragments are now present but hold 2 + 1 = 3 bytes of the announced 5. The shortfall
  // shows only once the last fragment is in, and the reassembly is then dropped.
  auto shortSum = u.consume(kSession, fragment(8, 1, 2, 5, {3}), t0);
  ASSERT_FALSE(shortSum);
  EXPECT_EQ(shortSum.error().message(), "UDP superframe length mismatch");
  EXPECT_EQ(u.pending(), 0u);
}

TEST(Superframes, ForgedFragmentsCannotGrowTheTableOrOverfillOne) {
  zr::SuperframeTable t;
  const auto now = Clock::now();
  // Each fragment opens a new ID and claims 128 parts and 262144 bytes while carrying one byte.
  // Consume accepts every one of them, so the bound has to come from eviction and not from an
  // error.
  for (std::uint32_t id = 0; id < 10000; ++id) {
    ASSERT_TRUE(t.consume(kSession, fragment(id, 0, 128, 262144, {1}), now));
  }
  EXPECT_LE(t.pending(), zr::kSuperframeMaxPending);

  zr::SuperframeTable u;
  const common::Bytes big(1000, 0xAB);
  ASSERT_TRUE(u.consume(kSession, fragment(1, 0, 3, 1500, big), now));
  // Fragment 2 has yet to arrive: the excess is found from the running sum, 1000 + 1000 against
  // 1500, without waiting for the full set.
  auto over = u.consume(kSession, fragment(1, 1, 3, 1500, big), now);
  ASSERT_FALSE(over) << "2000 bytes of a 1500-byte frame are refused at once";
  EXPECT_EQ(over.error().message(), "UDP superframe length mismatch");
  EXPECT_EQ(u.pending(), 0u);
}

}  // namespace
