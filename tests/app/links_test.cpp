// Connection links, server forms and the device id.
#include <gtest/gtest.h>

#include "app/links.h"

namespace {

TEST(Links, ParseZRLink) {
  struct Case {
    std::string text;
    bool ok;
    std::string server, token;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"zr://10.0.0.1/abc%2Bdef?src=mail", true, "10.0.0.1:999", "abc+def", "escape decoded, query dropped, port added"},
           {"zr://10.0.0.1/a+b", true, "10.0.0.1:999", "a b", "a plus sign in the token is a space"},
           {"  vpn://zr://host.example:443/tok  ", true, "host.example:443", "tok", "vpn:// prefix and blanks"},
           {"zr://[::1]:8443/tok", true, "[::1]:8443", "tok", "bracketed IPv6 with port"},
           {"zr://::1/tok", true, "::1", "tok", "a colon anywhere keeps the server as it is"},
           {"zr://host/tok/more", true, "host:999", "tok/more", "only the first slash splits"},
           {"zr://10.0.0.1", false, "", "", "no slash after the server"},
           {"zr://10.0.0.1/ab%zz", false, "", "", "invalid escape"},
           {"zr://10.0.0.1/ab%2", false, "", "", "cut escape"},
           {"zr:///tok", false, "", "", "empty server"},
           {"zr://host/?x=1", false, "", "", "empty token"},
           {"vpn://host/tok", false, "", "", "not a zr link"},
           {"   ", false, "", "", "blank"},
       }) {
    auto r = app::parseZRLink(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.why << ": " << (r ? r->Server : r.error().message());
    // A rejected link has no value to look into, so r must not be dereferenced past this point.
    if (!c.ok) continue;
    EXPECT_EQ(r->Server, c.server) << c.why;
    EXPECT_EQ(r->SecretKey, c.token) << c.why;
    EXPECT_TRUE(r->ProfileID.empty() && r->NodeID.empty()) << c.why;
  }
}

TEST(Links, LaunchLinkTakesTheFirstAcceptableArgument) {
  auto r = app::launchLink({"--startup", "zr://bad", "zr://first/one", "zr://second/two"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Server, "first:999");
  EXPECT_EQ(r->SecretKey, "one");
  EXPECT_FALSE(app::launchLink({"--startup", "zr://nothing"}));
  EXPECT_FALSE(app::launchLink({}));
}

TEST(Links, NormalizeServer) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {" vpn://host/ ", "host:999"},
           {"zr://host:443", "host:443"},
           {"vpn://zr://10.0.0.1/", "10.0.0.1:999"},
           {"host:999", "host:999"},
           {"::1", "::1"},
           {"", ""},
           {"vpn://", ""},
       }) {
    EXPECT_EQ(app::normalizeServer(c.in), c.want) << c.in;
  }
}

}  // namespace
