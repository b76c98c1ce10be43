// Text helpers whose output is part of the system's messages.
#include <gtest/gtest.h>

#include "common/text.h"

namespace {

using namespace std::chrono;

// Durations, timestamps, quoted strings and case folding are compared with exact expected text,
// since a changed character would change messages. Each test runs on its own and shares no state.
// The tables favour the edges: zero, negative values, trailing zeros, bytes that are not valid
// UTF-8 and letters outside ASCII.
TEST(FormatDuration, CompactForm) {
  struct Case { nanoseconds d; const char* want; };
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"},
           {12ns, "12ns"},
           {1500ns, "1.5µs"},
           {850ms, "850ms"},
           {1234ms, "1.234s"},
           {1s, "1s"},
           {minutes(2) + 3500ms, "2m3.5s"},
           {minutes(1), "1m0s"},
           {hours(1), "1h0m0s"},
           {hours(25) + minutes(1) + 1s, "25h1m1s"},
           {-1500ms, "-1.5s"},
           {nanoseconds(1), "1ns"},
           {1000001ns, "1.000001ms"},
       }) {
    // Once minutes appear, the smaller units are written even when zero, as in 1m0s and 1h0m0s.
    // Below a second the unit shrinks instead: 1500ns is 1.5µs.
    EXPECT_EQ(common::formatDuration(c.d), c.want) << c.want;
  }
}

// A fraction of 120000000 ns is written .12, a lone nanosecond needs all nine digits, and a whole
// second has no point at all. Negative counts fall before 1970.
TEST(FormatRFC3339Nano, DropsTrailingZeros) {
  struct Case { std::int64_t ns; const char* want; };
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00Z"},
           {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
           {1'700'000'000'120'000'000, "2023-11-14T22:13:20.12Z"},
           {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"},
           {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
           {-1'000'000'000, "1969-12-31T23:59:59Z"},
       }) {
    EXPECT_EQ(common::formatRFC3339Nano(c.ns), c.want);
  }
}

// Printable Unicode stays as it is, while U+2028 is escaped by code point. Control characters
// without a short form and bytes outside valid UTF-8 are written as \x and two digits.
TEST(Quote, EscapesLikeQuotedStrings) {
  struct Case { std::string in; const char* want; };
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\there\nnl", "\"tab\\there\\nnl\""},
           {"привет", "\"привет\""},
           {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
           {std::string("bad\xff", 4), "\"bad\\xff\""},
           {"\u2028", "\"\\u2028\""},
           {"\U0001F600", "\"\U0001F600\""},
       }) {
    EXPECT_EQ(common::quote(c.in), c.want) << c.want;
  }
}

TEST(TrimAndCase, UnicodeAware) {
  // The no-break space U+00A0 and the ideographic space U+3000 are trimmed at the ends; the space
  // between x and y stays.
  EXPECT_EQ(common::trimSpace("\u00a0 x y \t\u3000"), "x y");
  EXPECT_EQ(common::trimSpace("   "), "");
  EXPECT_EQ(common::toLowerUnicode("Доступ ИСТЁК Expired"), "доступ истёк expired");
  EXPECT_TRUE(common::equalFold("HTTPS_split_V1", "https_split_v1"));
  EXPECT_FALSE(common::equalFold("https", "http"));
}

}  // namespace
