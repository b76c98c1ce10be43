// Base64, hex and the JSON writer.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/json.h"

namespace {

// Known texts pin down the encoders, the strict decoders and the JSON writer. Base64 goes both
// ways through the same table, in the padded standard form and the unpadded URL form, while hex is
// checked on one value. The writer is driven by one run of calls and its whole output compared, so
// a change in order, escaping or number format shows up there.
TEST(Base64, StandardAndURLForms) {
  struct Case { std::string raw; const char* std; const char* url; };
  for (const auto& c : std::vector<Case>{
           {"", "", ""},
           {"f", "Zg==", "Zg"},
           {"fo", "Zm8=", "Zm8"},
           {"foo", "Zm9v", "Zm9v"},
           {"foob", "Zm9vYg==", "Zm9vYg"},
           {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
       }) {
    EXPECT_EQ(common::base64Encode(common::asBytes(c.raw)), c.std);
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where the
    // alphabets differ: + and / against - and _.
    EXPECT_EQ(common::base64URLEncode(common::asBytes(c.raw)), c.url);
    auto d1 = common::base64Decode(c.std);
    ASSERT_TRUE(d1) << c.std;
    EXPECT_EQ(common::asText(*d1), c.raw);
    auto d2 = common::base64URLDecode(c.url);
    ASSERT_TRUE(d2) << c.url;
    EXPECT_EQ(common::asText(*d2), c.raw);
  }
  // Zh== has the right length and padding, but h is 33, so its four unused low bits are not zero
  // as they are in Zg==.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(common::base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(common::base64URLDecode("Zg==")) << "no padding in the URL form";
  EXPECT_FALSE(common::base64URLDecode("+/+/"));
}

TEST(Hex, RoundTripAndErrors) {
  const common::Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(common::hexEncode(b), "00abff");
  // Upper and lower case digits may be mixed on input; output is lower case.
  auto d = common::hexDecode("00ABff");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, b);
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(common::hexDecode("abc"));
  EXPECT_FALSE(common::hexDecode("zz"));
}

TEST(JsonWriter, OrderOmissionAndEscapes) {
  common::JsonWriter w;
  w.beginObject();
  w.field("b", 1);
  // Neither this key nor the zero below may leave a trace, not even a stray comma.
  w.fieldOmitEmpty("skip", std::string());
  w.fieldOmitEmpty("zero", 0);
  w.field("a", std::string("x\"\x01\xff"));
  w.key("list").value(std::vector<std::string>{"1", "2"});
  w.key("nested").beginObject().field("t", true).endObject();
  w.field("d", 0.1);
  w.field("big", 1e21);
  w.field("neg", std::int64_t{-5});
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"b":1,"a":"x\"\u0001\ufffd","list":["1","2"],"nested":{"t":true},"d":0.1,)"
            R"("big":1e+21,"neg":-5})");
}

// The pairs 1e20 and 1e21, 1e-6 and 1e-7 sit on either side of the switch from plain digits to an
// exponent.
TEST(JsonNumber, ShortestText) {
  struct Case { double v; const char* want; };
  for (const auto& c : std::vector<Case>{
           {0, "0"}, {1, "1"}, {12.5, "12.5"}, {1e20, "100000000000000000000"},
           {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {-0.25, "-0.25"},
       }) {
    EXPECT_EQ(common::formatJSONNumber(c.v), c.want);
  }
}

}  // namespace
