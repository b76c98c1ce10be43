// Address literals as the host checks read them.
#include <gtest/gtest.h>

#include <vector>

#include "common/net.h"

namespace {

TEST(IsIPLiteral, OnlyFullFormsAreLiterals) {
  for (const auto* ip : {"127.0.0.1", "10.1.2.3", "255.255.255.255", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(common::isIPLiteral(ip)) << ip;
  }
  // The short and octal IPv4 forms some parsers take are names here, and so is a scoped
  // IPv6 address.
  for (const auto* name : {"1.2.3", "127.1", "0x7f.0.0.1", "01.2.3.4", "1.2.3.4.5", "256.1.1.1", "fe80::1%eth0",
                           "::g", "localhost", ""}) {
    EXPECT_FALSE(common::isIPLiteral(name)) << name;
  }
}

}  // namespace

// One reading of address text on every platform: Windows' own parser takes short, octal and
// hexadecimal IPv4 forms and a trailing port, which must stay names (or nothing) here.
TEST(ParseIP, OnlyTheFormsEveryPlatformReadsAlike) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: not an address
  };
  for (const auto& c : std::vector<Case>{{"198.51.100.7", "198.51.100.7"},
                                         {"0.0.0.0", "0.0.0.0"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
                                         {"127.1", nullptr},
                                         {"010.1.1.1", nullptr},
                                         {"0x7f.0.0.1", nullptr},
                                         {"1.2.3.4:80", nullptr},
                                         {"[::1]", nullptr},
                                         {"[::1]:80", nullptr},
                                         {" 1.2.3.4", nullptr},
                                         {"1.2.3.4 ", nullptr},
                                         {"", nullptr}}) {
    const auto a = common::parseIP(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(a) << c.text << " read as " << a->to_string();
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->to_string(), c.parsed);
    }
  }
  EXPECT_TRUE(common::parseIPv4("10.0.0.1"));
  EXPECT_FALSE(common::parseIPv4("::1"));
  EXPECT_FALSE(common::parseIPv4("10.1"));
}
