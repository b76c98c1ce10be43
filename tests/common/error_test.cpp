// Errors: wrapping keeps sentinels recognisable at any depth.
#include <gtest/gtest.h>

#include "common/error.h"

namespace {

// Errors are compared by the identity of their sentinel, and Result and Status carry either
// success or such an error. One test wraps a sentinel in layers and looks for it again; the other
// reads values and errors back, through a copy too.
const common::ErrorKind ErrSample{"sample: exhausted"};

TEST(Error, SentinelSurvivesAnyWrapping) {
  common::Error e = ErrSample;
  EXPECT_TRUE(common::Is(e, ErrSample));
  // {0} takes the inner message and {1} the layer number, so the last wrap, layer 4, comes first
  // in the text.
  for (int i = 0; i < 5; ++i) e = common::Wrap(std::move(e), "layer {1}: {0}", i);
  EXPECT_EQ(e.message(), "layer 4: layer 3: layer 2: layer 1: layer 0: sample: exhausted");
  EXPECT_TRUE(common::Is(e, ErrSample));
  EXPECT_FALSE(common::Is(e, common::ErrEOF));
  const common::ErrorKind lookalike{"sample: exhausted"};
  EXPECT_FALSE(common::Is(e, lookalike)) << "identity, not text";
  // An error built from the same text alone carries no sentinel.
  EXPECT_FALSE(common::Is(common::Error("sample: exhausted"), ErrSample));
}

TEST(Result, CarriesValueOrError) {
  common::Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  common::Result<int> bad = common::Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  common::Status st = common::ErrTimeout;
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), common::ErrTimeout));
  common::Status copy = st;
  EXPECT_EQ(copy.error().message(), "i/o timeout");
  // A default Status means success.
  EXPECT_TRUE(common::Status{});
}

}  // namespace
