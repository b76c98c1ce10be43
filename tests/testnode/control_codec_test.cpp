// The simulator's framing against the client's, in both directions.
#include <gtest/gtest.h>

#include "testnode/control_codec.h"
#include "zr/control_frame.h"

namespace {

// The fixed timestamp, 16 bytes of 7 and 5 bytes of 9 make the request the same on each run, and
// let the opened fields be compared with known values.
TEST(ControlCodec, ClientRequestOpensOnNodeAndNodeResponseOpensOnClient) {
  const std::string json = R"({"action":"profile"})";
  auto plain = zr::encodeAeadRequestWith(json, 1700000000, common::Bytes(16, 7), common::Bytes(5, 9));
  ASSERT_TRUE(plain);
  auto frame = zr::sealAeadFrame("Token-A", zr::kLabelClientToServer, *plain);
  ASSERT_TRUE(frame);
  // The sealed part starts at byte 34, after a 32-byte head and a two-byte length.
  testnode::Bytes ct(frame->begin() + 34, frame->end());
  // The matching token stands second, so the search must go on past a token that fails to open the
  // frame.
  auto opened = testnode::openRequest({"other", "Token-A"}, frame->data(), ct);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->token, "Token-A");
  EXPECT_EQ(opened->timestamp, 1700000000);
  EXPECT_EQ(opened->json, json);
  EXPECT_EQ(opened->paddingLength, 5u);
  EXPECT_FALSE(testnode::openRequest({"token-a"}, frame->data(), ct)) << "tokens are case-sensitive keys";

  auto resp = testnode::sealResponse("Token-A", R"({"status":"ok"})", "trailing");
  const std::size_t n = common::loadBigEndian16(&resp[32]);
  // The extra text lies inside the sealed part: the length field still covers everything after
  // byte 34.
  ASSERT_EQ(n + 34, resp.size());
  auto back = zr::openAeadFrameParts("Token-A", zr::kLabelServerToClient,
                                     common::ByteView(resp.data(), 32),
                                     common::ByteView(resp.data() + 34, n));
  ASSERT_TRUE(back);
  auto text = zr::decodeAeadResponse(*back);
  ASSERT_TRUE(text);
  // The client takes the JSON by its own length prefix and drops "trailing" behind it.
  EXPECT_EQ(*text, R"({"status":"ok"})");
}

}  // namespace
