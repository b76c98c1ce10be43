// Host normalisation, address literals, expiry and the host list of a manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "authority/authority.h"

namespace {

using authority::Object;

TEST(NormalizedAuthorityHost, Table) {
  // The last colon separates the port, so "ctl.example:1:2" keeps its first number. These odd
  // results are part of the contract, because hosts are compared in this form.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"vpn://ctl.example:443/token", "ctl.example"},
      {"CTL.EXAMPLE", "ctl.example"},
      {"ctl.example.", "ctl.example"},
      {"https://ctl.example/path?q=1#frag", "ctl.example"},
      {"ctl.example:8443", "ctl.example"},
      {"  vpn://Ctl.Example.:999/tok/  ", "ctl.example"},
      {"zr://user:pw@ctl.example:1/x", "ctl.example"},
      {"ctl.example/", "ctl.example"},
      {"ctl.example:999/token with space", "ctl.example"},
      {"ХОСТ.пример", "хост.пример"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"vpn://[::1]:999/t", "::1"},
      {"127.0.0.1:8603", "127.0.0.1"},
      {"VPN://ctl.example:1/t", "ctl.example"},  // parsed as a URL of scheme VPN
      {"", ""},
      {"   ", ""},
      {"vpn://", ""},
      {"/", ""},
      {"ctl.example:port", ""},
      {"ctl exa mple", ""},
      {"ctl.example:1:2", "ctl.example:1"},
      {"2001:db8::1", "2001:db8:"},  // an IPv6 literal needs brackets
      {"[::1", ""},
      {"ctl.example\x01", ""},
      {"https:///path", "https"},  // no authority: split at the last colon instead
      {"zr://:443", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(authority::normalizedAuthorityHost(in), want) << "input: " << in;
  }
}

// A short form such as "1.2.3" counts as a name, and so does the empty string. An IPv4 address
// mapped into IPv6 counts as an address.
TEST(IsIPLiteral, Table) {
  for (const auto* ip : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(authority::isIPLiteral(ip)) << ip;
  }
  for (const auto* name : {"ctl.example", "localhost", "1.2.3", "01.2.3.4.5", "::g", ""}) {
    EXPECT_FALSE(authority::isIPLiteral(name)) << name;
  }
}

TEST(IsExpiredManifest, Table) {
  // 2024-03-01T12:00:00Z
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709294400));
  // absent leaves expires_at out of the object altogether, which is not the same as storing the
  // default Value, a null.
  struct Case {
    authority::Value expires;
    bool absent;
    bool want;
  };
  // Offsets are applied before comparing: 13:00:00+01:00 is 12:00:00Z, equal to now and still
  // valid, while 12:59:59+01:00 and 06:59:59-05:00 are both 11:59:59Z, one second past. Text that
  // cannot be read counts as not expired. Most such rows use a date long gone, so a more lenient
  // parser would turn their answer to expired and fail here.
  const std::vector<Case> cases{
      {authority::Value(), true, false},
      {authority::Value("2024-03-01T11:59:59Z"), false, true},
      {authority::Value("2024-03-01T12:00:00Z"), false, false},  // not later: still valid
      {authority::Value("2024-03-01T12:00:00.000000001Z"), false, false},
      {authority::Value("2024-03-01T11:59:59.999999999Z"), false, true},
      {authority::Value("2024-03-01T13:00:00+01:00"), false, false},
      {authority::Value("2024-03-01T12:59:59+01:00"), false, true},
      {authority::Value("2024-03-01T06:59:59-05:00"), false, true},
      {authority::Value("2024-03-01t11:00:00z"), false, true},
      {authority::Value(" 2000-01-01T00:00:00Z "), false, true},  // trimmed by the reader
      {authority::Value("2024-02-29T00:00:00Z"), false, true},
      {authority::Value("2023-02-29T00:00:00Z"), false, false},  // no such day: unreadable
      {authority::Value("2000-01-01"), false, false},
      {authority::Value("2000-01-01T00:00:00"), false, false},
      {authority::Value("2000-01-01 00:00:00Z"), false, false},
      {authority::Value("2000-01-01T24:00:00Z"), false, false},
      {authority::Value("2000-01-01T00:00:00.Z"), false, false},
      {authority::Value("soon"), false, false},
      {authority::Value(authority::Number{"0"}), false, false},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Object m;
    if (!cases[k].absent) m["expires_at"] = cases[k].expires;
    EXPECT_EQ(authority::isExpiredManifest(m, now), cases[k].want)
        << "case " << k << ": " << authority::StringValue(m, "expires_at");
  }
}

// A host counts when an entry names it and that entry's status is "active". Names are normalised
// on both sides, and the status is trimmed but compared with case.
TEST(IsHostTrusted, Table) {
  // A bare string has no status, so ctl-0 is not trusted. Arrays are not unwrapped either:
  // ["active"] is not "active", and a host inside an array is not found.
  auto m = authority::DecodeJSONMap(R"({"trusted_control_hosts":[
      "ctl-0.example",
      {"host":"ctl-1.example","status":"active"},
      {"host":"vpn://CTL-2.Example.:443/tok","status":" active "},
      {"host":"ctl-3.example","status":"Active"},
      {"host":"ctl-4.example","status":"disabled"},
      {"host":"ctl-4.example","status":"active"},
      {"host":"ctl-5.example"},
      {"host":["ctl-6.example"],"status":"active"},
      {"host":"ctl-7.example","status":["active"]}]})");
  ASSERT_TRUE(m.ok());
  // Asked hosts come in address form too: "ctl-2.example:999" matches an entry written with port
  // 443, since ports drop out on both sides.
  for (const auto& [host, want] : std::vector<std::pair<const char*, bool>>{
           {"ctl-0.example", false},
           {"ctl-1.example", true},
           {"https://CTL-1.EXAMPLE./x", true},
           {"ctl-2.example:999", true},
           {"ctl-3.example", false},
           {"ctl-4.example", true},  // a later entry may list it as active
           {"ctl-5.example", false},
           {"ctl-6.example", false},
           {"ctl-7.example", false},
           {"other.example", false},
           {"", false},
       }) {
    EXPECT_EQ(authority::isHostTrusted(*m, host), want) << host;
  }
  // A plain string in place of the list counts as no list, not as a list of one.
  Object notArray{{"trusted_control_hosts", authority::Value("ctl-1.example")}};
  EXPECT_FALSE(authority::isHostTrusted(notArray, "ctl-1.example"));
}

}  // namespace
