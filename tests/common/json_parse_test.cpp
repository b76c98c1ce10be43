// Reading JSON the way the provider's decoder and our earlier files read it: deep nesting up
// to the manifest decoder's limit, and strings whose bad bytes and lone surrogate escapes
// read as U+FFFD instead of failing the whole document.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "common/json.h"

namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ParseJSON, NestingUpToAThousandLevels) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"future\": " + nested(33) + "}", true, "33 levels under an unknown key"},
           {"{\"future\": " + nested(999, "1") + "}", true, "1000 levels with the outer object"},
           {nested(1000), true, "1000 arrays"},
           {nested(1001), false, "one level too many"},
           {"{\"future\": " + nested(5000) + "}", false, "far too deep"},
       }) {
    auto v = common::parseJSON(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.why << (v ? "" : ": " + v.error().message());
  }
}

// A byte that does not belong to valid UTF-8 reads as U+FFFD, one for each byte; so does the
// escape of a surrogate that is not half of a pair (the escape after it is read on its own).
TEST(ParseJSON, BadTextInsideStringsReadsAsReplacementCharacters) {
  struct Case {
    std::string literal;  // the JSON string literal, quotes included
    std::string want;     // the decoded value
    const char* why;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  for (const auto& c : std::vector<Case>{
           {"\"a\xFF" "b\"", "a" + r + "b", "a byte that never starts UTF-8"},
           {"\"\xE2\x82x\"", r + r + "x", "a sequence cut short: each byte on its own"},
           {"\"\xC0\xAF\"", r + r, "an overlong form"},
           {"\"\xED\xA0\x80\"", r + r + r, "a surrogate written as UTF-8"},
           {"\"\xF4\x90\x80\x80\"", r + r + r + r, "above U+10FFFF"},
           {"\"\x80\"", r, "a lone continuation byte"},
           {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80", "valid text is kept"},
           {"\"x\\ud800\"", "x" + r, "a lone high surrogate"},
           {"\"\\udc00y\"", r + "y", "a lone low surrogate"},
           {"\"\\ud800\\u0041\"", r + "A", "a high surrogate before another escape"},
           {"\"\\ud800\\ud83d\\ude00\"", r + "\xF0\x9F\x98\x80", "a lone one before a pair"},
           {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80", "a pair in upper case"},
           {"\"\\\\ud800\"", "\\ud800", "an escaped backslash, not an escape"},
           {"\"\\\"\xFF\"", "\"" + r, "after an escaped quote"},
       }) {
    auto v = common::parseJSON("{\"k\": " + c.literal + ", \"after\": 1}");
    ASSERT_TRUE(v) << c.why << ": " << v.error().message();
    const auto& obj = v->as_object();
    ASSERT_TRUE(obj.at("k").is_string()) << c.why;
    EXPECT_EQ(std::string(obj.at("k").as_string()), c.want) << c.why;
    EXPECT_EQ(obj.at("after").as_int64(), 1) << c.why;
  }
  // Keys are strings too.
  auto key = common::parseJSON("{\"k\xFF\": 2}");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->as_object().at("k" + r).as_int64(), 2);
}

TEST(ParseJSON, MalformedDocumentsStayMalformed) {
  for (const std::string& text : std::vector<std::string>{
           "{\"k\": \xFF}",             // a bad byte outside any string
           "{\"k\": \"a\x01\"}",        // a control character in a string
           "{\"k\": \"\\ud800\\u12\"}",  // a broken escape after a lone surrogate
           "{\"k\": \"\\x\"}",          // an unknown escape
           "{\"k\": \"open",            // cut short
           "{\"k\": 1} {\"k\": 2}",     // two documents
       }) {
    EXPECT_FALSE(common::parseJSON(text)) << text;
  }
}

}  // namespace
