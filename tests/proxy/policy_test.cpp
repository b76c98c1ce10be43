/*
 * Builds policies from lists of text and checks which addresses and host names they send direct.
 * The first two lists hold direct domains and their exceptions, the third holds addresses and
 * networks.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "proxy/policy.h"

namespace {

namespace ip = boost::asio::ip;

TEST(Policy, DirectNetsMaskedAndFiltered) {
  const auto p = proxy::NewPolicy({}, {}, {" 192.0.2.7 ", "198.51.100.0/24", "203.0.113.9/16", "2001:db8::/32",
                                          "2001:db8::1", "not-an-address", "", "10.0.0.1/33"});
  std::vector<std::string> got;
  for (const auto& n : p->directNets) got.push_back(n.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.7/32", "198.51.100.0/24", "203.0.0.0/16"}));
  struct Case {
    const char* addr;
    bool want;
  };
  // An IPv4 address mapped into IPv6 is matched as the IPv4 address it carries.
  for (const auto& c : std::vector<Case>{{"192.0.2.7", true},
                                         {"192.0.2.8", false},
                                         {"198.51.100.200", true},
                                         {"203.0.250.1", true},
                                         {"203.1.0.1", false},
                                         {"::ffff:198.51.100.9", true},
                                         {"2001:db8::1", false}}) {
    EXPECT_EQ(p->DirectIP(ip::make_address(c.addr)), c.want) << c.addr;
  }
}

TEST(Policy, DomainsNeedADirectList) {
  // Exceptions alone leave nothing to be excepted from, so no classifier is built.
  const auto none = proxy::NewPolicy({}, {"example.com"}, {});
  EXPECT_FALSE(none->DirectHost("example.com"));
  EXPECT_FALSE(none->classifier.has_value());
  const auto p = proxy::NewPolicy({"example.com"}, {"in.example.com"}, {});
  EXPECT_TRUE(p->DirectHost("www.example.com"));
  EXPECT_FALSE(p->DirectHost("in.example.com"));
  // Without a policy nothing goes direct.
  EXPECT_FALSE(proxy::DirectHost(nullptr, "example.com"));
  EXPECT_FALSE(proxy::DirectIP(nullptr, ip::make_address("192.0.2.7")));
}

}  // namespace
