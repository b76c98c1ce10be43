// Connection keys as a user pastes them. A key that parses has a host, a port in range and a
// token; the port is the one that ends the key's authority, with only the host before it;
// and the key written back from its parts reads as the same Config.
#include <boost/url/encode.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <string>

#include "fuzz_support.h"
#include "zr/records.h"

namespace {

// The authority of a key as it was written: after "://" up to the first of "/?#".
std::string_view rawAuthority(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  const auto auth = url.substr(start + 3);
  return auth.substr(0, auth.find_first_of("/?#"));
}

// The value of a run of decimal digits, or -1 when it is not one (or exceeds 65535).
long decimalValue(std::string_view s) {
  if (s.empty()) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > 65535) return -1;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  auto cfg = zr::ParseConfig(key);
  if (!cfg) return 0;
  FUZZ_CHECK(!cfg->Host.empty());
  FUZZ_CHECK_MSG(cfg->ControlPort >= 1 && cfg->ControlPort <= 65535, "port {}", cfg->ControlPort);
  FUZZ_CHECK(!cfg->Secret.empty());

  // A key without a scheme is read as vpn://; the port closes the authority.
  const std::string text =
      key.find("://") == std::string_view::npos ? "vpn://" + std::string(key) : std::string(key);
  const auto auth = rawAuthority(text);
  const auto colon = auth.rfind(':');
  FUZZ_CHECK_MSG(colon != std::string_view::npos, "authority {}", fuzz::show(auth));
  const auto portText = auth.substr(colon + 1);
  FUZZ_CHECK_MSG(decimalValue(portText) == cfg->ControlPort, "authority {} gave port {}",
                 fuzz::show(auth), cfg->ControlPort);
  // Only the host, and for a bracketed IPv6 literal its brackets, stand before that colon.
  const auto hostPart = auth.substr(0, colon);
  const auto at = hostPart.rfind('@');
  const auto host = at == std::string_view::npos ? hostPart : hostPart.substr(at + 1);
  const bool bracketed = !host.empty() && host.front() == '[';
  FUZZ_CHECK_MSG(bracketed ? host.back() == ']' : host.find(':') == std::string_view::npos,
                 "authority {} gave host {} and port {}", fuzz::show(auth), fuzz::show(cfg->Host),
                 cfg->ControlPort);

  // Written back by hand: an IPv6 literal as it was, everything else percent-encoded.
  namespace urls = boost::urls;
  const std::string hostText =
      urls::parse_ipv6_address(cfg->Host)
          ? "[" + cfg->Host + "]"
          : urls::encode(cfg->Host, urls::unreserved_chars + urls::sub_delim_chars);
  const std::string written = "vpn://" + hostText + ":" + std::to_string(cfg->ControlPort) + "/" +
                              urls::encode(cfg->Secret, urls::unreserved_chars);
  auto again = zr::ParseConfig(written);
  FUZZ_CHECK_MSG(again, "{} written back as {}: {}", fuzz::show(key), fuzz::show(written),
                 again ? "" : again.error().message());
  FUZZ_CHECK_EQ(again->Host, cfg->Host);
  FUZZ_CHECK_EQ(again->ControlPort, cfg->ControlPort);
  FUZZ_CHECK_EQ(again->Secret, cfg->Secret);
  return 0;
}
