// BitTorrent recognition for the tunnel bypass: real packets captured from libtorrent, the
// kernel and dnsmasq (tests/fixtures/make_captures.py), and hand-made edge cases around them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "client/torrent.h"
#include "support/captures.h"
#include "support/packets.h"

namespace {

using Packet = std::vector<std::uint8_t>;

const std::uint8_t kSrc[4] = {10, 77, 0, 1};
const std::uint8_t kDst[4] = {10, 77, 0, 2};

constexpr std::uint8_t kSYN = 0x02, kRST = 0x04, kACK = 0x10, kFIN = 0x01, kPSH = 0x08;

Packet bytes(std::string_view s) { return Packet(s.begin(), s.end()); }

Packet udp(std::uint16_t sport, std::uint16_t dport, const Packet& payload) {
  return testpackets::udp(kSrc, kDst, sport, dport, payload);
}

// A TCP segment with a header of dataOffset words (options zero-filled).
Packet tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, const Packet& payload = {},
           int dataOffset = 5) {
  Packet t(static_cast<std::size_t>(dataOffset) * 4 + payload.size());
  testpackets::put16(&t[0], sport);
  testpackets::put16(&t[2], dport);
  t[12] = static_cast<std::uint8_t>(dataOffset << 4);
  t[13] = flags;
  testpackets::put16(&t[14], 65535);
  std::copy(payload.begin(), payload.end(), t.begin() + dataOffset * 4);
  return testpackets::ipv4(kSrc, kDst, 6, t);
}

const Packet kHandshakePrefix = bytes(std::string_view("\x13" "BitTorrent protocol"));
const Packet kTrackerMagic{0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80};

// "" when nothing matched.
std::string reasonOf(const Packet& p) {
  const auto m = client::torrentBypassMatchFromIPv4(p);
  return m ? m->reason : "";
}

void setTotalLength(Packet& p, std::size_t n) { testpackets::put16(&p[2], static_cast<std::uint16_t>(n)); }

TEST(TorrentBypass, RecognisesCapturedTraffic) {
  struct Case {
    const char* capture;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"torrent_tcp_handshake", "BitTorrent TCP handshake"},
           {"torrent_udp_tracker_connect", "BitTorrent UDP tracker"},
           {"torrent_dht_query", "BitTorrent DHT"},
           {"tcp_syn_51413", "common torrent TCP port"},
           {"tcp_synack_51413", ""},
           {"tcp_ack_51413", ""},
           {"udp_6881_empty", ""},
           {"udp_6881_one_byte", "common torrent UDP port"},
           {"dns_udp_query", ""},
           {"dns_udp_two_a", ""},
           {"dns_udp_cname", ""},
           {"dns_udp_aaaa", ""},
           {"dns_udp_nxdomain", ""},
           {"dns_tcp_two_a", ""},
       }) {
    const auto p = testsupport::capture(c.capture);
    const auto m = client::torrentBypassMatchFromIPv4(p);
    EXPECT_EQ(m ? m->reason : "", c.reason) << c.capture << ": " << testsupport::captureWhat(c.capture);
    if (m) {
      // The destination of every captured packet is the "server" address (the SYN-ACK
      // that goes the other way never matches).
      EXPECT_EQ(m->destination, "10.77.0.2") << c.capture;
    }
  }
}

TEST(TorrentBypass, UDPTestsInOrder) {
  struct Case {
    Packet packet;
    std::string reason;
    const char* why;
  };
  Packet magicThenDHT = kTrackerMagic;
  for (char ch : std::string_view("d1:t2:aa1:y1:qe")) magicThenDHT.push_back(static_cast<std::uint8_t>(ch));
  Packet sevenOfMagic(kTrackerMagic.begin(), kTrackerMagic.end() - 1);
  for (const auto& c : std::vector<Case>{
           {udp(40000, 6881, {}), "", "empty payload on 6881"},
           {udp(40000, 6881, {'x'}), "common torrent UDP port", "one byte on 6881"},
           {udp(51413, 443, {'x'}), "common torrent UDP port", "source port counts too"},
           {udp(40000, 6880, {'x'}), "", "just below the range"},
           {udp(40000, 6999, {'x'}), "common torrent UDP port", "top of the range"},
           {udp(40000, 7000, {'x'}), "", "just above the range"},
           {udp(40000, 6969, {'x'}), "common torrent UDP port", "6969"},
           {udp(40000, 8999, {'x'}), "common torrent UDP port", "8999"},
           {udp(40000, 16881, {'x'}), "common torrent UDP port", "16881"},
           {udp(40000, 51413, {'x'}), "common torrent UDP port", "51413"},
           {udp(40000, 53, kTrackerMagic), "BitTorrent UDP tracker", "tracker magic on any port"},
           {udp(40000, 53, sevenOfMagic), "", "seven bytes of the magic"},
           {udp(40000, 6881, magicThenDHT), "BitTorrent UDP tracker", "the magic is tested first"},
           {udp(40000, 53, bytes("d1:t2:aa1:y1:qe")), "BitTorrent DHT", "DHT query on any port"},
           {udp(6881, 6881, bytes("d1:t2:aa1:y1:re")), "BitTorrent DHT", "DHT before the port test"},
       }) {
    EXPECT_EQ(reasonOf(c.packet), c.reason) << c.why;
  }
}

TEST(TorrentBypass, DHTBencode) {
  struct Case {
    std::string_view payload;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"d1:ad2:id20:aaaaaaaaaaaaaaaaaaaae1:q4:ping1:t2:aa1:y1:qe", true},
           {"d1:rd2:id20:aaaaaaaaaaaaaaaaaaaae1:t2:aa1:y1:re", true},
           {"d1:eli201e5:Errore1:t2:aa1:y1:ee", true},
           {"d1:y1:q1:t2:aae", true},  // key order does not matter
           {"d1:t2:aa1:y1:xe", false},  // unknown message type
           {"d1:q4:ping1:y1:qe", false},  // no transaction key
           {"l1:t2:aa1:y1:qe", false},  // a list, not a dictionary
           {"x" "d1:t2:aa1:y1:qe", false},
           {"", false},
           {"d", false},
       }) {
    const Packet p = bytes(c.payload);
    EXPECT_EQ(client::hasDHTBencode(p), c.want) << c.payload;
  }
}

TEST(TorrentBypass, TCPTestsInOrder) {
  struct Case {
    Packet packet;
    std::string reason;
    const char* why;
  };
  Packet handshake = kHandshakePrefix;
  handshake.resize(68, 0);
  const Packet prefix19(kHandshakePrefix.begin(), kHandshakePrefix.end() - 1);
  Packet wrongLengthByte = kHandshakePrefix;
  wrongLengthByte[0] = 18;
  for (const auto& c : std::vector<Case>{
           {tcp(40000, 51413, kSYN), "common torrent TCP port", "SYN to 51413"},
           {tcp(51413, 40000, kSYN), "common torrent TCP port", "SYN from 51413"},
           {tcp(40000, 51413, kACK), "", "bare ACK to 51413"},
           {tcp(51413, 40000, kSYN | kACK), "", "SYN-ACK from 51413"},
           {tcp(40000, 51413, kFIN | kACK), "", "FIN to 51413"},
           {tcp(40000, 51413, kRST), "", "RST to 51413"},
           {tcp(40000, 6881, kPSH | kACK, {'x'}), "common torrent TCP port", "data to 6881"},
           {tcp(40000, 443, kSYN), "", "SYN to an ordinary port"},
           {tcp(40000, 443, kPSH | kACK, handshake), "BitTorrent TCP handshake", "handshake on 443"},
           {tcp(40000, 443, kPSH | kACK, kHandshakePrefix), "BitTorrent TCP handshake", "the 20 bytes alone"},
           {tcp(40000, 443, kPSH | kACK, prefix19), "", "19 bytes of the prefix"},
           {tcp(40000, 443, kPSH | kACK, wrongLengthByte), "", "wrong length byte"},
           {tcp(40000, 443, kPSH | kACK, handshake, 8), "BitTorrent TCP handshake", "after 12 bytes of options"},
           {tcp(40000, 6881, kACK, handshake), "BitTorrent TCP handshake", "handshake is tested first"},
       }) {
    EXPECT_EQ(reasonOf(c.packet), c.reason) << c.why;
  }
}

TEST(TorrentBypass, OnlyWholePacketsToGlobalUnicast) {
  const auto base = testsupport::capture("torrent_udp_tracker_connect");
  ASSERT_EQ(base[6] & 0x40, 0x40) << "the capture should carry don't-fragment";
  struct FragCase {
    std::uint16_t field;
    std::string reason;
    const char* why;
  };
  for (const auto& c : std::vector<FragCase>{
           {0x4000, "BitTorrent UDP tracker", "don't-fragment"},
           {0x0000, "BitTorrent UDP tracker", "no flags"},
           {0x2000, "", "more fragments"},
           {0x6000, "", "more fragments with don't-fragment"},
           {0x0001, "", "offset 8"},
           {0x1fff, "", "highest offset"},
           {0x4001, "", "offset with don't-fragment"},
       }) {
    Packet p = base;
    testpackets::put16(&p[6], c.field);
    EXPECT_EQ(reasonOf(p), c.reason) << c.why;
  }

  struct DestCase {
    std::array<std::uint8_t, 4> dst;
    std::string destination;  // "" when it must not match
  };
  for (const auto& c : std::vector<DestCase>{
           {{224, 0, 0, 251}, ""},
           {{239, 255, 255, 250}, ""},
           {{127, 0, 0, 1}, ""},
           {{127, 255, 255, 254}, ""},
           {{255, 255, 255, 255}, ""},
           {{169, 254, 1, 1}, ""},
           {{169, 254, 255, 255}, ""},
           {{0, 0, 0, 0}, ""},
           {{1, 2, 3, 4}, "1.2.3.4"},
           {{10, 0, 0, 1}, "10.0.0.1"},
           {{192, 168, 1, 10}, "192.168.1.10"},
           {{169, 253, 0, 1}, "169.253.0.1"},
           {{169, 255, 0, 1}, "169.255.0.1"},
           {{126, 255, 255, 255}, "126.255.255.255"},
           {{128, 0, 0, 1}, "128.0.0.1"},
           {{223, 255, 255, 255}, "223.255.255.255"},
           {{255, 255, 255, 254}, "255.255.255.254"},
           {{198, 51, 100, 7}, "198.51.100.7"},
       }) {
    Packet p = base;
    std::copy(c.dst.begin(), c.dst.end(), p.begin() + 16);
    const auto m = client::torrentBypassMatchFromIPv4(p);
    const std::string got = m ? m->destination : "";
    EXPECT_EQ(got, c.destination) << int(c.dst[0]) << "." << int(c.dst[1]) << "." << int(c.dst[2]) << "."
                                  << int(c.dst[3]);
  }
}

// Bytes past the IP total length belong to nobody: they never make a match.
TEST(TorrentBypass, LooksOnlyUpToTotalLength) {
  struct Case {
    Packet packet;
    std::size_t total;
    std::string reason;
    const char* why;
  };
  auto padded = [](Packet p, std::string_view tail) {
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  const auto empty6881 = testsupport::capture("udp_6881_empty");
  const auto handshake = testsupport::capture("torrent_tcp_handshake");
  auto dhtHalf = udp(40000, 53, bytes("d1:t2:aa"));
  const auto dhtTotal = dhtHalf.size();
  for (const auto& c : std::vector<Case>{
           {padded(empty6881, "x"), empty6881.size(), "", "a byte after an empty datagram"},
           {padded(dhtHalf, "1:y1:qe"), dhtTotal, "", "the DHT type after the end"},
           {padded(dhtHalf, "1:y1:qe"), dhtTotal + 7, "", "UDP length still short of it"},
           {handshake, handshake.size() - 68 + 19, "", "handshake cut at 19 bytes"},
           {handshake, handshake.size() - 68 + 20, "BitTorrent TCP handshake", "handshake cut at 20 bytes"},
           {padded(tcp(40000, 6881, kACK), "x"), 40, "", "a byte after a bare ACK"},
           {padded(tcp(40000, 443, kACK), std::string_view("\x13" "BitTorrent protocol")), 40, "",
            "the handshake after the end"},
       }) {
    Packet p = c.packet;
    setTotalLength(p, c.total);
    EXPECT_EQ(reasonOf(p), c.reason) << c.why;
  }
}

// Lying lengths and truncated headers: no match, and (under the sanitizers) no read past the
// buffer, which is sized exactly.
TEST(TorrentBypass, HostileLengthsNeverMatch) {
  struct Case {
    Packet packet;
    const char* why;
  };
  auto edit = [](Packet p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  auto edit16 = [](Packet p, std::size_t at, std::uint16_t v) {
    testpackets::put16(&p[at], v);
    return p;
  };
  const auto tracker = testsupport::capture("torrent_udp_tracker_connect");  // 20 + 8 + 16
  const auto hs = testsupport::capture("torrent_tcp_handshake");
  const auto syn = tcp(40000, 51413, kSYN);
  const std::size_t hsTCP = hs.size() - 68;  // where its payload starts
  // Buffers that end inside a transport header whose total length agrees.
  auto cut = [](Packet p, std::size_t n) {
    p.resize(n);
    setTotalLength(p, n);
    return p;
  };
  Packet handshake = kHandshakePrefix;
  handshake.resize(68, 0);
  // With a 16-byte header the destination 26.225.0.9 would read as source port 6881, and the
  // real source port 12 as a UDP length that fits.
  const std::uint8_t shiftDst[4] = {26, 225, 0, 9};
  auto shifted = testpackets::udp(kSrc, shiftDst, 12, 53, {'x'});
  shifted[0] = 0x44;
  for (const auto& c : std::vector<Case>{
           {edit(tracker, 0, 0x65), "version 6"},
           {edit(tracker, 0, 0x44), "header length 16"},
           {edit(tracker, 0, 0x4f), "header length 60 past the end"},
           {edit16(tracker, 2, 19), "total length below the header"},
           {edit16(tracker, 2, 0), "total length 0"},
           {edit16(tracker, 2, static_cast<std::uint16_t>(tracker.size() + 1)), "total length past the end"},
           {edit16(tracker, 2, 27), "UDP header cut"},
           {edit16(tracker, 24, 7), "UDP length below 8"},
           {edit16(tracker, 24, static_cast<std::uint16_t>(tracker.size() - 20 + 1)), "UDP length past the end"},
           {edit16(tracker, 24, 15), "UDP length cuts the magic"},
           {edit(tracker, 9, 1), "ICMP"},
           {edit(tcp(40000, 443, kPSH | kACK, handshake), 9, 1), "ICMP carrying a TCP handshake"},
           {edit(udp(40000, 53, kTrackerMagic), 9, 6), "the tracker magic over TCP"},
           {shifted, "header length 16 that would parse as UDP"},
           {cut(udp(40000, 6881, {'x'}), 25), "buffer ends in the UDP header"},
           {cut(syn, 32), "buffer ends before the data offset"},
           {edit16(syn, 2, 39), "TCP header cut"},
           {edit(syn, 32, 0x40), "data offset 4"},
           {edit(hs, 32, 0x00), "data offset 0"},
           {edit(syn, 32, 0x60), "data offset 6 past the end"},
           {edit(syn, 32, 0xf0), "data offset 15 past the end"},
           {Packet(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(hsTCP) + 19), "buffer ends in the handshake"},
           {Packet(), "empty"},
           {Packet(19, 0x45), "19 bytes"},
       }) {
    EXPECT_FALSE(client::torrentBypassMatchFromIPv4(c.packet)) << c.why;
  }
  // Every capture cut short of its total length.
  for (const char* name : {"torrent_tcp_handshake", "torrent_udp_tracker_connect", "torrent_dht_query",
                           "tcp_syn_51413", "udp_6881_one_byte", "dns_tcp_two_a"}) {
    const auto whole = testsupport::capture(name);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Packet prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(client::torrentBypassMatchFromIPv4(prefix)) << name << " cut to " << n;
    }
  }
}

TEST(TorrentBypass, HeaderOptionsAreSkipped) {
  // An IPv4 header of 24 bytes (one option word) before the UDP datagram.
  const auto plain = udp(40000, 53, kTrackerMagic);
  Packet p(plain.begin(), plain.begin() + 20);
  p[0] = 0x46;
  p.insert(p.end(), {0x01, 0x01, 0x01, 0x00});  // NOPs and an end of options
  p.insert(p.end(), plain.begin() + 20, plain.end());
  setTotalLength(p, p.size());
  EXPECT_EQ(reasonOf(p), "BitTorrent UDP tracker");
}

}  // namespace
