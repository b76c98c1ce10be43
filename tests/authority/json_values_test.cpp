// Decoding with literal numbers, the value readers and the cache file's layout.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "authority/canonical_json.h"
#include "authority/json_values.h"

namespace {

using authority::Array;
using authority::DecodeJSONMap;
using authority::Number;
using authority::Object;
using authority::Value;

TEST(DecodeJSONMap, AcceptsAndRefuses) {
  // canonical is compared for accepted documents alone; refused rows leave it empty.
  struct Case {
    std::string doc;
    bool ok;
    std::string canonical;  // of the decoded object, when ok
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"null", true, "{}", "top-level null is an empty object"},
           {"  {\"a\":1} trailing [garbage", true, "{\"a\":1}", "bytes after the value are not read"},
           {"{\"a\":1}{", true, "{\"a\":1}", "a second value is not read either"},
           {"{\"a\":1,\"a\":2}", true, "{\"a\":2}", "the last of equal keys wins"},
           {"{\"n\":-0.0e-0}", true, "{\"n\":-0.0e-0}", "literal text kept"},
           {"{\"s\":\"\\ud800x\"}", true, "{\"s\":\"\xef\xbf\xbdx\"}", "lone surrogate"},
           {"{\"s\":\"\\ud800\\u0041\"}", true, "{\"s\":\"\xef\xbf\xbd" "A\"}",
            "high surrogate before a non-surrogate escape"},
           {"{\"s\":\"\\udc00\"}", true, "{\"s\":\"\xef\xbf\xbd\"}", "lone low surrogate"},
           {"{\"s\":\"\xff\"}", true, "{\"s\":\"\\ufffd\"}", "invalid UTF-8 kept, escaped on output"},
           {"", false, "", "empty input"},
           {"   ", false, "", "only white space"},
           {"[1]", false, "", "array at the top"},
           {"\"x\"", false, "", "string at the top"},
           {"12", false, "", "number at the top"},
           {"{\"a\":1", false, "", "truncated object"},
           {"{\"a\":01}", false, "", "leading zero"},
           {"{\"a\":1.}", false, "", "no digit after the point"},
           {"{\"a\":+1}", false, "", "plus sign"},
           {"{\"a\":NaN}", false, "", "NaN"},
           {"{\"a\":\"x\ty\"}", false, "", "raw control character in a string"},
           {"{\"a\":\"\\x\"}", false, "", "unknown escape"},
           {"{\"a\":1,}", false, "", "trailing comma"},
           {"{'a':1}", false, "", "single quotes"},
           {std::string(2000, '[') , false, "", "nesting beyond the limit"},
       }) {
    auto got = DecodeJSONMap(c.doc);
    // Fatal, because the line below dereferences got, which holds an object only on success. The
    // error text is asked for only when there is an error.
    ASSERT_EQ(got.ok(), c.ok) << c.why << (got.ok() ? "" : ": " + got.error().message());
    if (c.ok) {
      EXPECT_EQ(authority::canonicalSignedPayload(*got), c.canonical) << c.why;
    }
  }
}

// "EOF" means that no value began, and "unexpected EOF" that the input ended inside one.
// FetchVerifiedJSON hands these texts on unchanged, and its tests in trust_server_test.cpp compare
// them word for word.
TEST(DecodeJSONMap, ErrorTexts) {
  EXPECT_EQ(DecodeJSONMap("").error().message(), "EOF");
  EXPECT_EQ(DecodeJSONMap("{\"a\":[1,2").error().message(), "unexpected EOF");
  EXPECT_EQ(DecodeJSONMap("[1]").error().message(), "json: cannot unmarshal array into an object");
  EXPECT_EQ(DecodeJSONMap("{\"a\":x}").error().message(),
            "invalid character 'x' looking for beginning of value");
}

TEST(ValueReaders, Table) {
  // str, i and b are the expected results of the three readers for the same value.
  struct Case {
    Value v;
    bool absent;
    std::string str;
    std::int64_t i;
    bool b;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // IntValue clamps what does not fit: 9223372036854775808 gives kMax and -99999999999999999999
  // gives kMin. A fraction or exponent gives 0 even when the number is whole, as with 100.0 and
  // 1e3. Strings are trimmed first, no-break and ideographic spaces included. BoolValue knows
  // fixed spellings, so "TRUE" is true and "tRUE" is not. A container reads as a marker text, so
  // an array holding "active" never passes for "active".
  const std::vector<Case> cases{
      {Value(), true, "", 0, false},
      {Value(), false, "", 0, false},
      {Value(true), false, "true", 0, true},
      {Value(false), false, "false", 0, false},
      {Value(Number{"42"}), false, "42", 42, false},
      {Value(Number{"-42"}), false, "-42", -42, false},
      {Value(Number{"100.0"}), false, "100.0", 0, false},
      {Value(Number{"1e3"}), false, "1e3", 0, false},
      {Value(Number{"9223372036854775807"}), false, "9223372036854775807", kMax, false},
      {Value(Number{"9223372036854775808"}), false, "9223372036854775808", kMax, false},
      {Value(Number{"-9223372036854775808"}), false, "-9223372036854775808", kMin, false},
      {Value(Number{"-99999999999999999999"}), false, "-99999999999999999999", kMin, false},
      {Value(" \t 17 \n"), false, "17", 17, false},
      {Value("+5"), false, "+5", 5, false},
      {Value("5x"), false, "5x", 0, false},
      {Value("1.5"), false, "1.5", 0, false},
      {Value(" true "), false, "true", 0, true},
      {Value("True"), false, "True", 0, true},
      {Value("TRUE"), false, "TRUE", 0, true},
      {Value("tRUE"), false, "tRUE", 0, false},
      {Value("t"), false, "t", 0, true},
      {Value("1"), false, "1", 1, true},
      {Value("yes"), false, "yes", 0, false},
      {Value("\u00a0active\u3000"), false, "active", 0, false},
      {Value(Array{Value("active")}), false, "[array]", 0, false},
      {Value(Object{{"status", Value("active")}}), false, "[object]", 0, false},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    // A null pointer is how a missing member reaches the readers. The first two rows show that it
    // reads the same as a JSON null.
    const Value* v = c.absent ? nullptr : &c.v;
    EXPECT_EQ(authority::StringValue(v), c.str) << "case " << k;
    EXPECT_EQ(authority::IntValue(v), c.i) << "case " << k;
    EXPECT_EQ(authority::BoolValue(v), c.b) << "case " << k;
  }
}

// The layout sorts keys at each level, indents by two spaces, keeps empty containers on one line
// and ends without a newline. The top-level signature stays in, unlike in the signed payload,
// because the cached copy has to be verified again when it is read.
TEST(EncodeIndented, CacheLayout) {
  // 1.50 has to come back with its zero: the signature covers number literals as written, and 1.5
  // would be a different payload.
  auto obj = DecodeJSONMap(
      "{\"z\":[1.50,{\"signature\":\"kept\"},[],{}],\"a\":\"<&>\\u2028\",\"m\":{\"y\":null,\"x\":true},"
      "\"signature\":\"c2ln\"}");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(authority::encodeIndented(*obj),
            "{\n"
            "  \"a\": \"\\u003c\\u0026\\u003e\\u2028\",\n"
            "  \"m\": {\n"
            "    \"x\": true,\n"
            "    \"y\": null\n"
            "  },\n"
            "  \"signature\": \"c2ln\",\n"
            "  \"z\": [\n"
            "    1.50,\n"
            "    {\n"
            "      \"signature\": \"kept\"\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ]\n"
            "}");
  // An empty object gets no inner line break, at the top level as well as inside an array.
  EXPECT_EQ(authority::encodeIndented(Object{}), "{}");
}

}  // namespace
