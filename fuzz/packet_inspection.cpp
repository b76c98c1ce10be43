// What the pumps read in every packet that passes: DNS answers coming out of the tunnel and
// the BitTorrent recognition of outbound packets. The whole input is one IPv4 packet.
// Besides staying inside it, every answer must be consistent with the packet's own header,
// and the prepared matchers must answer as matchers built on the fly do.
#include <set>

#include "client/torrent.h"
#include "fuzz_support.h"
#include "zr/routing_policy.h"

namespace {

const zr::RoutingPolicy& preparedPolicy() {
  static const zr::RoutingPolicy policy = [] {
    zr::RoutingPolicy p;
    p.DirectDomains = {".lab.test", "exact.test", "*.wild.test", "regexp:^a[0-9]+\\.b$", "domain:x"};
    p.Rules = {{"", {"rule.test"}, {}, "", "direct"}};
    zr::PrepareMatchers(p);
    return p;
  }();
  return policy;
}

std::string dotted(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

bool isDotted(const std::string& s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i || j - i > 3 || std::stoi(s.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> pkt(data, size);

  const auto a = zr::dnsAnswerARecords(pkt);
  FUZZ_CHECK(a.name.size() <= zr::kMaxDNSNameLength);
  if (a.name.empty()) {
    FUZZ_CHECK(a.addresses.empty());
  } else {
    FUZZ_CHECK(size >= 28 && data[0] >> 4 == 4 && (data[9] == 6 || data[9] == 17));
    const std::size_t h = 4u * (data[0] & 0x0F);
    const unsigned sport = data[h] << 8 | data[h + 1], dport = data[h + 2] << 8 | data[h + 3];
    FUZZ_CHECK(sport == 53 || dport == 53);
    for (const auto& addr : a.addresses) FUZZ_CHECK_MSG(isDotted(addr), "{}", addr);
  }

  const auto& policy = preparedPolicy();
  const auto d = zr::DNSAnswerForDirectRouting(policy, pkt);
  if (!d.name.empty()) {
    FUZZ_CHECK_EQ(d.name, a.name);
    FUZZ_CHECK(d.addresses == a.addresses);
    zr::RoutingPolicy unprepared = policy;
    unprepared.directMatchers = {};
    FUZZ_CHECK_EQ(d.direct, zr::MatchesDirectDomain(unprepared, d.name));
  }

  if (auto m = client::torrentBypassMatchFromIPv4(pkt)) {
    static const std::set<std::string> reasons = {"BitTorrent UDP tracker", "BitTorrent DHT", "common torrent UDP port",
                                                  "BitTorrent TCP handshake", "common torrent TCP port"};
    FUZZ_CHECK_MSG(reasons.count(m->reason), "{}", m->reason);
    FUZZ_CHECK(size >= 20 && data[0] >> 4 == 4 && (data[6] & 0x3F) == 0 && data[7] == 0);
    FUZZ_CHECK_EQ(m->destination, dotted(data + 16));
    // Never loopback, multicast, link-local, broadcast or 0.0.0.0 (240/4 counts as global).
    const std::uint8_t* d = data + 16;
    FUZZ_CHECK(d[0] != 127 && (d[0] < 224 || d[0] > 239) && !(d[0] == 169 && d[1] == 254));
    FUZZ_CHECK(!(d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) && !(d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0));
  }
  return 0;
}
