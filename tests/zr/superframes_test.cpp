// Superframe reassembly: order, duplicates, expiry, header changes and the bounds that
// keep forged fragments from growing the table.
#include <gtest/gtest.h>

#include "zr/superframes.h"

namespace {

using Clock = zr::SuperframeTable::Clock;
constexpr std::uint32_t kSession = 0xCAFEF00D;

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
  auto done = t.consume(kSession, fragment(7, 1, 3, 6, b), now);
  ASSERT_TRUE(done && done->complete);
  EXPECT_EQ(common::Bytes(t.frame().begin(), t.frame().end()), (common::Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_TRUE(zr::isSuperframeFragment(fragment(1, 0, 1, 1, {9})));
  common::Bytes frame(28, 0);
  EXPECT_FALSE(zr::isSuperframeFragment(frame)) << "a data frame's sequence is not the magic";
}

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

TEST(Superframes, ExpiryMetadataChangeAndLengthMismatch) {
  zr::SuperframeTable t;
  const auto t0 = Clock::now();
  ASSERT_TRUE(t.consume(kSession, fragment(5, 0, 2, 2, {1}), t0));
  // More than two seconds later the first fragment is gone: this one starts over.
  ASSERT_FALSE(t.consume(kSession, fragment(5, 1, 2, 2, {2}), t0 + std::chrono::milliseconds(2001))->complete);
  EXPECT_EQ(t.pending(), 1u);

  ASSERT_TRUE(t.consume(kSession, fragment(6, 0, 4, 8, {1, 2}), t0));
  auto changed = t.consume(kSession, fragment(6, 1, 3, 8, {3, 4}), t0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "UDP superframe metadata changed");

  zr::SuperframeTable u;
  ASSERT_TRUE(u.consume(kSession, fragment(8, 0, 2, 5, {1, 2}), t0));
  auto shortSum = u.consume(kSession, fragment(8, 1, 2, 5, {3}), t0);
  ASSERT_FALSE(shortSum);
  EXPECT_EQ(shortSum.error().message(), "UDP superframe length mismatch");
  EXPECT_EQ(u.pending(), 0u);
}

TEST(Superframes, ForgedFragmentsCannotGrowTheTableOrOverfillOne) {
  zr::SuperframeTable t;
  const auto now = Clock::now();
  for (std::uint32_t id = 0; id < 10000; ++id) {
    ASSERT_TRUE(t.consume(kSession, fragment(id, 0, 128, 262144, {1}), now));
  }
  EXPECT_LE(t.pending(), zr::kSuperframeMaxPending);

  zr::SuperframeTable u;
  const common::Bytes big(1000, 0xAB);
  ASSERT_TRUE(u.consume(kSession, fragment(1, 0, 3, 1500, big), now));
  auto over = u.consume(kSession, fragment(1, 1, 3, 1500, big), now);
  ASSERT_FALSE(over) << "2000 bytes of a 1500-byte frame are refused at once";
  EXPECT_EQ(over.error().message(), "UDP superframe length mismatch");
  EXPECT_EQ(u.pending(), 0u);
}

}  // namespace
