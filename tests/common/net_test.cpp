// Address literals as the host checks read them.
#include <gtest/gtest.h>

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
