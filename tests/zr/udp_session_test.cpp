// Sessions end to end over UDP against the simulator: the "open" exchange, the probe,
// echo traffic as single packets, batches and superframes, the node's scripted faults,
// the end of a key session and the open errors of bad node answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/ranges.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "support/session_loop.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "testnode/udp_node.h"
#include "zr/control_channel.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"
#include "zr/udp_carrier.h"
#include "zr/ws_client.h"

namespace {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---- packets built here, apart from the node's responder -------------------------------

constexpr std::array<std::uint8_t, 4> kTunnel4{10, 8, 0, 2};
constexpr std::array<std::uint8_t, 4> kRemote4{198, 51, 100, 7};
// The same address that tok-udp's open answer hands out, so packets built with this source belong
// to the session's own tunnel address.
constexpr const char* kTunnel6 = "fd00:8::2";

// Adds big-endian 16-bit words without folding the carries; an odd last byte counts as the high
// half of a word padded with zero. The start value s chains sums, which is right only if the part
// summed before had an even length, as the 8 or 32 address bytes in pseudoSum do.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
// Adds the carries back in until 16 bits remain, then complements. Summed over data that already
// holds a correct checksum the words come to 0xffff, so the result is 0: for 0x1fffe, 0xfffe + 1 =
// 0xffff, complement 0. expectEcho relies on this to verify checksums.
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(~s);
}
// Network byte order; bits above the low 16 are cut off.
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// The pseudo-header that UDP and ICMPv6 checksums cover: both addresses, the protocol number and
// the segment length. Those header fields must be filled in before the call. The lengths 20 and 40
// assume no IPv4 options or IPv6 extension headers, and p must be exactly one packet, since its
// size gives the length.
std::uint32_t pseudoSum(const Packet& p) {
  if ((p[0] >> 4) == 4) return sum16(&p[12], 8) + p[9] + std::uint32_t(p.size() - 20);
  return sum16(&p[8], 32) + p[6] + std::uint32_t(p.size() - 40);
}

// IPv4 (20-byte header) or IPv6 packet carrying ICMP(v6) echo or UDP, checksums filled in.
Packet packet(bool v6, bool icmp, std::size_t total, std::uint8_t fill) {
  // total counts the IP header too and must leave room for the 8 bytes of ICMP or UDP header
  // behind it; nothing checks this.
  const std::size_t ip = v6 ? 40 : 20;
  // The payload bytes all equal fill, so packets built with different fills also differ in their
  // data, and a mixed-up echo shows.
  Packet p(total, fill);
  std::uint8_t* seg = &p[ip];
  if (v6) {
    // Wipes the fill bytes out of the header, so that the fields not set below, the checksum among
    // them, are zero.
    std::fill_n(p.begin(), 40, 0);
    p[0] = 0x60;
    put16(&p[4], total - 40);
    p[6] = icmp ? 58 : 17;
    p[7] = 64;
    const auto src = asio::ip::make_address_v6(kTunnel6).to_bytes();
    const auto dst = asio::ip::make_address_v6("2001:db8:77::1").to_bytes();
    std::copy(src.begin(), src.end(), &p[8]);
    std::copy(dst.begin(), dst.end(), &p[24]);
  } else {
    std::fill_n(p.begin(), 20, 0);
    p[0] = 0x45;
    put16(&p[2], total);
    p[8] = 64;
    p[9] = icmp ? 1 : 17;
    std::copy(kTunnel4.begin(), kTunnel4.end(), &p[12]);
    std::copy(kRemote4.begin(), kRemote4.end(), &p[16]);
    // The header checksum is summed while its own two bytes are still zero, and after the other
    // fields are in place.
    put16(&p[10], fold(sum16(p.data(), 20)));
  }
  if (icmp) {
    seg[0] = v6 ? 128 : 8;
    seg[1] = 0;
    // The checksum field still holds fill bytes and must be zero while the segment is summed.
    put16(seg + 2, 0);
    put16(seg + 4, 0x4242);
    put16(seg + 6, fill);
    // ICMPv6 includes the pseudo-header in its checksum, ICMP over IPv4 does not, hence the start
    // value of 0 there.
    put16(seg + 2, fold(sum16(seg, total - ip, v6 ? pseudoSum(p) : 0)));
  } else {
    // The source port carries the fill as well: fill 3 sends from port 40003. An echo has the two
    // ports swapped, which expectEcho checks.
    put16(seg, 40000 + fill);
    put16(seg + 2, 53);
    put16(seg + 4, total - ip);
    put16(seg + 6, 0);
    put16(seg + 6, fold(sum16(seg, total - ip, pseudoSum(p))));
  }
  return p;
}

// The reply must be the request answered: addresses (and UDP ports) swapped, an echo
// reply type for ICMP, the data unchanged and every checksum valid.
void expectEcho(const Packet& req, common::ByteView reply) {
  // A different size ends this helper here, because the indexing below uses the request's layout
  // on the reply. The calling test goes on after the recorded failure.
  ASSERT_EQ(reply.size(), req.size());
  const Packet r(reply.begin(), reply.end());
  const bool v6 = (req[0] >> 4) == 6;
  const std::size_t ip = v6 ? 40 : 20;
  const std::size_t alen = v6 ? 16 : 4;
  // Offset of the source address; the destination follows directly, alen bytes later. That gives
  // 12 and 16 for IPv4, 8 and 24 for IPv6.
  const std::size_t src = v6 ? 8 : 12;
  EXPECT_TRUE(std::equal(&r[src], &r[src] + alen, &req[src + alen])) << "source is the remote";
  EXPECT_TRUE(std::equal(&r[src + alen], &r[src + alen] + alen, &req[src])) << "destination is us";
  if (!v6) {
    EXPECT_EQ(fold(sum16(r.data(), 20)), 0) << "IPv4 header checksum";
  }
  // Whatever is not UDP (17) is taken for ICMP, which holds for the packets that packet() builds.
  const bool icmp = req[v6 ? 6 : 9] != 17;
  const std::uint8_t* seg = &r[ip];
  const std::uint8_t* qseg = &req[ip];
  if (icmp) {
    EXPECT_EQ(seg[0], v6 ? 129 : 0) << "echo reply type";
    // The first four bytes are left out: the type changes from request to reply, and the checksum
    // with it.
    EXPECT_TRUE(std::equal(seg + 4, r.data() + r.size(), qseg + 4)) << "identifier, sequence, data";
    EXPECT_EQ(fold(sum16(seg, r.size() - ip, v6 ? pseudoSum(r) : 0)), 0) << "ICMP checksum";
  } else {
    EXPECT_EQ(get16(seg), get16(qseg + 2));
    EXPECT_EQ(get16(seg + 2), get16(qseg));
    EXPECT_TRUE(std::equal(seg + 8, r.data() + r.size(), qseg + 8)) << "datagram data";
    EXPECT_EQ(fold(sum16(seg, r.size() - ip, pseudoSum(r))), 0) << "UDP checksum";
  }
}

// One read within a deadline, on the session's strand.
zr::Task<common::Result<zr::Frame>> readWithin(std::shared_ptr<zr::Session> s,
                                               std::chrono::milliseconds d) {
  // The deadline belongs to the session, not to this one read, so it is cleared once the read has
  // ended, whether it brought a frame or an error. Left in place it would also cut off a later
  // read. The session is held by value, which keeps it alive while the read is suspended.
  s->setDataDeadline(std::chrono::steady_clock::now() + d);
  auto f = co_await s->ReadFrame();
  s->setDataDeadline({});
  co_return f;
}

// Reads until the echoes of n packets and pongs pongs have come; no deadline of its own.
zr::Task<common::Status> readAnswers(std::shared_ptr<zr::Session> s, std::size_t packets,
                                     std::size_t pongs) {
  // Echoes and pongs are counted separately because they may arrive in any order. A read error
  // ends the wait at once.
  std::size_t gotPackets = 0, gotPongs = 0;
  while (gotPackets < packets || gotPongs < pongs) {
    auto f = co_await s->ReadFrame();
    if (!f) co_return std::move(f).error();
    if (f->type == zr::kFramePong) {
      ++gotPongs;
    } else if (f->type == zr::kFrameIPv4Reply) {
      ++gotPackets;
    } else if (f->type == zr::kFrameIPv4BatchReply) {
      // A batch reply counts as the number of packets in it, so the caller states packets, not
      // frames, however the node groups its echoes.
      auto st = zr::ForEachIPv4BatchPacket(f->payload, [&](common::ByteView) {
        ++gotPackets;
        return common::Status{};
      });
      if (!st) co_return st;
    } else {
      co_return common::Errorf("unexpected frame 0x{:02x}", f->type);
    }
  }
  co_return common::Status{};
}

// One sender's rounds: a deadline, a batch of three, a keep-alive and a single packet.
zr::Task<common::Status> sendRounds(std::shared_ptr<zr::Session> s, int sender, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    // Renewing the deadline in each round also exercises setDataDeadline from a thread outside the
    // strand.
    s->setDataDeadline(std::chrono::steady_clock::now() + 60s);
    // Tells senders and rounds apart: with 3 senders and 8 rounds the fills are 0-7, 32-39 and
    // 64-71. More than 32 rounds would make neighbouring senders overlap.
    const auto fill = static_cast<std::uint8_t>(sender * 32 + r);
    const std::vector<Packet> batch{packet(false, true, 120, fill), packet(false, false, 200, fill),
                                    packet(false, true, 84, fill)};
    // The views point into batch, which lives in the coroutine's frame and so outlasts the awaited
    // send.
    const std::vector<common::ByteView> views(batch.begin(), batch.end());
    if (auto st = co_await s->SendUploadBatch(views); !st) co_return st;
    if (auto st = co_await s->Ping(); !st) co_return st;
    // sendPlainFrame is given a whole frame: the type byte first, then the packet. With the batch
    // this makes four packets and three frames per round, the counts
    // SendsFromOtherThreadsAreCarriedOnTheSessionStrand expects.
    Packet single{zr::kFrameIPv4};
    const Packet p = packet(false, false, 60, fill);
    single.insert(single.end(), p.begin(), p.end());
    if (auto st = co_await s->sendPlainFrame(single); !st) co_return st;
  }
  co_return common::Status{};
}

// ---- the simulator's accounts -------------------------------------------------------------

constexpr const char* kAccounts = R"({"accounts":[
  {"token":"tok-udp","profile":{"username":"user-7","service_name":"Тест VPN","transport":"tcp"},
   "open":{"tunnel_mtu":1400,"ipv6":{"address":"fd00:8::2"},
           "routing":{"version":3,"dns_servers":["10.8.0.1"]}}},
  {"token":"tok-aes","open":{"cipher":" AES-128-GCM ","tunnel_ip":"::ffff:10.8.0.2"}},
  {"token":"tok-chacha","open":{"cipher":"chacha"}},
  {"token":"tok-unknown-cipher","open":{"cipher":"aes-256-gcm"}},
  {"token":"tok-udp-port","open":{"data_port":0,"udp_port":"node","transport":"UDP"}},
  {"token":"tok-singles","open":{"replies":{"batch":false}}},
  {"token":"tok-fragments","open":{"replies":{"superframe":"always","fragment_size":100},
                                   "faults":{"fragments":"reversed_duplicated"}}},
  {"token":"tok-faulty","open":{"replies":{"superframe":"always","fragment_size":300},
                                "faults":{"garbage":2,"replayed":1,"foreign":1,"fragments":"duplicated"}}},
  {"token":"tok-silent","open":{"faults":{"silent_pings":true},
                                "transport_for":{"quic":"quic","tcp":"tcp"}}},
  {"token":"tok-reject","open":{"status":"denied"}},
  {"token":"tok-reject-msg","open":{"status":"error","message":"Тариф не позволяет подключение"}},
  {"token":"tok-no-open","profile":{"username":"u"}},
  {"token":"tok-bad-id","open":{"session_id":"xyz"}},
  {"token":"tok-long-id","open":{"session_id":"123456789"}},
  {"token":"tok-short-key","open":{"session_key":"c2hvcnQ="}},
  {"token":"tok-bad-key","open":{"session_key":"!!!"}},
  {"token":"tok-no-tunnel","open":{"tunnel_ip":""}},
  {"token":"tok-v6-tunnel","open":{"tunnel_ip":"fd00::2"}},
  {"token":"tok-port0","open":{"data_port":0}},
  {"token":"tok-pigeon","open":{"transport":"carrier-pigeon"}},
  {"token":"tok-tcp","open":{"transport":"tcp"}},
  {"token":"tok-v6-unechoed","open":{"ipv6":{"unasked":true},"data_features":["multi_conn_v1"]}},
  {"token":"tok-v6-mtu","open":{"ipv6":{},"tunnel_mtu":1200}},
  {"token":"tok-v6-prefix","open":{"ipv6":{"prefix_length":64}}},
  {"token":"tok-v6-linklocal","open":{"ipv6":{"address":"fe80::1"}}},
  {"token":"tok-port-70000","open":{"override":{"data_port":70000}}},
  {"token":"tok-port-minus-1","open":{"override":{"data_port":-1}}},
  {"token":"tok-udp-port-70000","open":{"override":{"data_port":0,"udp_port":70000}}},
  {"token":"tok-mtu-70000","open":{"override":{"tunnel_mtu":70000}}},
  {"token":"tok-mtu-minus-5","open":{"override":{"tunnel_mtu":-5}}},
  {"token":"tok-mtu-575","open":{"tunnel_mtu":575}},
  {"token":"tok-mtu-576","open":{"tunnel_mtu":576}},
  {"token":"tok-flood","open":{"faults":{"flood":4}}}
]})";

// The simulator in process (control on 8603 of a free reserved loopback address as root, otherwise on free
// ports), and an io thread the client's sessions live on.
class UdpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    auto accounts = testnode::Accounts::parse(kAccounts);
    ASSERT_TRUE(accounts) << accounts.error().message();
    testnode::ControlServer::Options o;
    o.accounts = *accounts;
    control_ = testsupport::startLoopbackControl(o, false, true);
    // A fatal failure here keeps the test body from running without a simulator; TearDown still
    // runs.
    ASSERT_TRUE(control_.server) << "no loopback address free for the simulator: " << control_.error;
    // The callback holds a pointer to the fixture and may be called from the io thread, hence the
    // lock. TearDown has to remove it before the fixture goes.
    common::setLogf([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }

  // The order matters: the log callback is taken out first, so lines written during the shutdown
  // no longer reach log_, then the sessions' loop ends, and the simulator those sessions talk to
  // is stopped last.
  void TearDown() override {
    common::setLogf(nullptr);
    loop_.finish();
    testsupport::stopLoopbackControl(control_);
  }

  // The device id and client version set here appear word for word in the request that
  // OpensTheSessionTheNodeNegotiated compares, so the two have to change together.
  zr::Config config(const std::string& token, const std::string& preference = "udp",
                    bool ipv6 = false) const {
    auto cfg = zr::ParseConfig("vpn://" + control_.host + ":999/" + token);
    EXPECT_TRUE(cfg);
    cfg->DeviceID = "linux-0042";
    cfg->ClientVersion = "0.9.19 (919)";
    cfg->TransportPreference = preference;
    cfg->IPv6Capable = ipv6;
    return *cfg;
  }

  common::Result<std::shared_ptr<zr::Session>> open(const zr::Config& cfg) { return loop_.open(cfg); }

  // Asks for udp explicitly, so a failed probe is reported instead of leading to another
  // transport. A failed open is recorded and gives a null pointer, which callers must check before
  // they use the session.
  std::shared_ptr<zr::Session> mustOpen(const std::string& token, bool ipv6 = false) {
    auto r = open(config(token, "udp", ipv6));
    EXPECT_TRUE(r) << token << ": " << r.error().message();
    return r ? *r : nullptr;
  }

  // Runs one session operation on its strand and waits for it.
  template <typename T>
  static T on(const std::shared_ptr<zr::Session>& s, zr::Task<T> task) {
    // Blocks until the task ends, with no limit of its own, so the task needs its own deadline.
    // Called from the thread that runs the session, it would wait for itself.
    return asio::co_spawn(s->executor(), std::move(task), asio::use_future).get();
  }

  // Reads frames until n packets arrived; the types of the frames in order.
  static std::vector<std::uint8_t> readPackets(const std::shared_ptr<zr::Session>& s, std::size_t n,
                                               std::vector<Packet>& out) {
    // Packets are appended to out and the loop runs until out holds n, so callers pass an empty
    // vector. Frames of other types are listed in the result but add no packet, so an unwanted
    // frame shows up when the types are compared.
    std::vector<std::uint8_t> types;
    while (out.size() < n) {
      auto f = on(s, readWithin(s, 5000ms));
      EXPECT_TRUE(f) << f.error().message();
      // Without leaving here, a session that has ended would be read again and again; the short
      // list of types and packets then fails the caller's checks.
      if (!f) break;
      types.push_back(f->type);
      if (f->type == zr::kFrameIPv4BatchReply) {
        auto st = zr::ForEachIPv4BatchPacket(f->payload, [&](common::ByteView p) {
          out.emplace_back(p.begin(), p.end());
          return common::Status{};
        });
        EXPECT_TRUE(st) << st.error().message();
      } else if (f->type == zr::kFrameIPv6BatchReply) {
        // Decoding needs the IPv6 settings the session negotiated and its tunnel MTU. An IPv6
        // batch is expected only on a session opened with IPv6; the pointer is not checked.
        auto list = zr::DecodeBatchPayload(&*s->IPv6, f->payload, std::size_t(s->EffectiveTunnelMTU()));
        EXPECT_TRUE(list) << list.error().message();
        if (list) out.insert(out.end(), list->begin(), list->end());
      } else if (f->type == zr::kFrameIPv4Reply || f->type == zr::kFrameIPv6Reply) {
        out.emplace_back(f->payload.begin(), f->payload.end());
      }
    }
    return types;
  }

  static common::Status send(const std::shared_ptr<zr::Session>& s, const std::vector<Packet>& packets) {
    // The views point into the caller's packets. That is enough because get() keeps this call from
    // returning until the send has ended.
    std::vector<common::ByteView> views(packets.begin(), packets.end());
    return asio::co_spawn(s->executor(), s->SendUploadBatch(views), asio::use_future).get();
  }

  // Returns a copy made under the lock, so a test can walk the lines while the io thread adds
  // more.
  std::vector<std::string> logLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testsupport::SessionLoop loop_;
  testsupport::LoopbackControl control_;
  // Guards log_, which the log callback fills and the tests read through logLines().
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(UdpSessionTest, OpensTheSessionTheNodeNegotiated) {
  auto s = mustOpen("tok-udp", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Transport, "udp");
  EXPECT_EQ(s->CipherName, "chacha20-poly1305");
  EXPECT_EQ(s->TunnelIP, kTunnel4);
  EXPECT_EQ(s->EffectiveTunnelMTU(), 1400);
  ASSERT_TRUE(s->IPv6);
  EXPECT_EQ(s->IPv6->AddrString(), kTunnel6);
  EXPECT_EQ(s->IPv6->PrefixLength(), 128);
  EXPECT_EQ(s->Username, "user-7");
  // The profile of this account says tcp and its open answer udp, so the value shows which of the
  // two wins.
  EXPECT_EQ(s->Profile.Transport, "udp") << "the open answer's transport, not the profile's";
  EXPECT_EQ(s->Routing.DNSServers, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(s->DataPort, control_.server->udpNode()->port());
  ASSERT_TRUE(s->ServerIPv4());
  EXPECT_EQ(s->ServerIPv4()->to_string(), control_.host);
  EXPECT_TRUE(control_.server->udpNode()->hasSession(s->SessionID));

  const auto seen = control_.server->requests();
  ASSERT_FALSE(seen.empty());
  // The whole request is compared, field order included. ipv6_tunnel_v1 is in the list because
  // this session was opened as IPv6 capable. The middle literal has the delimiter x because the
  // version text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string. This must be read before the next open adds a request.
  EXPECT_EQ(seen.back().json,
            R"({"protocol_version":2,"action":"open","username":"","secret_key":"tok-udp",)"
            R"x("device_id":"linux-0042","client_version":"0.9.19 (919)","transport_preference":"udp",)x"
            R"("data_features":["ipv4_reply_batch_v1","udp_superframe_v1","multi_conn_v1","ipv6_tunnel_v1"],)"
            R"("client_caps":["node_endpoints_v1"]})");

  // Without IPv6 capability the node leaves IPv6 off.
  auto plain = mustOpen("tok-udp", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->IPv6);
  EXPECT_NE(plain->SessionID, s->SessionID) << "every open gets a fresh session";
  EXPECT_NE(plain->SessionKey, s->SessionKey);

  // The probe and pings run on the opened session; the node saw each frame once.
  EXPECT_TRUE(on(s, s->probeDataPath()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(on(s, s->PingWait(1500ms)));
  const auto c = control_.server->udpNode()->counters(s->SessionID);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pingsAnswered, 5u) << "Open's probe, probeDataPath, three pings";
  EXPECT_EQ(c->rejected + c->replayed, 0u);
  // A default time point would mean that nothing had been received or sent yet.
  const auto [rx, tx] = s->DataActivity();
  EXPECT_NE(rx, std::chrono::system_clock::time_point{});
  EXPECT_NE(tx, std::chrono::system_clock::time_point{});
}

TEST_F(UdpSessionTest, BothSidesAgreeOnTheCipherAndThePort) {
  struct Case {
    const char* token;
    const char* cipher;
    int mtu;
  };
  for (const auto& c : std::vector<Case>{{"tok-aes", "aes-128-gcm", zr::kDefaultTunnelMTU},
                                         {"tok-chacha", "chacha20-poly1305", zr::kDefaultTunnelMTU},
                                         {"tok-unknown-cipher", "chacha20-poly1305", zr::kDefaultTunnelMTU},
                                         {"tok-udp-port", "chacha20-poly1305", zr::kDefaultTunnelMTU},
                                         {"tok-mtu-576", "chacha20-poly1305", 576}}) {
    SCOPED_TRACE(c.token);
    auto s = mustOpen(c.token);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->CipherName, c.cipher);
    EXPECT_EQ(s->TunnelIP, kTunnel4);
    EXPECT_EQ(s->EffectiveTunnelMTU(), c.mtu);
    EXPECT_EQ(s->DataPort, control_.server->udpNode()->port());
    // An answered ping proves the agreement itself: with different ciphers neither side could open
    // the other's frames.
    EXPECT_TRUE(on(s, s->PingWait(1500ms)));
  }
}

TEST_F(UdpSessionTest, EchoTrafficComesBackAsPacketsBatchesAndSuperframes) {
  const auto single = [](bool v6, bool icmp, std::size_t size) {
    return std::vector<Packet>{packet(v6, icmp, size, 1)};
  };
  // Alternates ICMP and UDP, with fills counting up from 1, so that each packet differs from its
  // neighbours and an echo out of order does not pass.
  const auto many = [](std::size_t n, std::size_t size) {
    std::vector<Packet> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(packet(false, i % 2 == 0, size, std::uint8_t(i + 1)));
    return out;
  };
  // The node groups neighbouring packets of one family. The first IPv4 packet stands alone and
  // returns as 0x82, the two IPv6 packets share one batch 0x85, and the last IPv4 packet is again
  // a 0x82.
  const std::vector<Packet> mixed{packet(false, true, 84, 1), packet(true, true, 104, 2),
                                  packet(true, false, 200, 3), packet(false, false, 60, 4)};
  struct Case {
    const char* name;
    const char* token;
    std::vector<Packet> packets;
    std::vector<std::uint8_t> types;  // frames expected back, in order
    bool fragmented;                  // the node had to split frames
  };
  // The types are 0x82 and 0x84 for a single IPv4 or IPv6 packet, 0x83 and 0x85 for a batch.
  // Twelve packets of 1400 bytes make 16800 bytes in a single 0x83 frame, so the node has to split
  // it, and the session puts it together before ReadFrame returns it.
  for (const auto& c : std::vector<Case>{
           {"ICMP echo", "tok-udp", single(false, true, 84), {0x82}, false},
           {"UDP echo", "tok-udp", single(false, false, 1400), {0x82}, false},
           {"IPv6 ICMP echo", "tok-udp", single(true, true, 104), {0x84}, false},
           {"small batch", "tok-udp", many(3, 120), {0x83}, false},
           {"12 packets of 1400 bytes", "tok-udp", many(12, 1400), {0x83}, true},
           {"IPv4, IPv6, IPv6, IPv4 runs", "tok-udp", mixed, {0x82, 0x85, 0x82}, false},
           {"batch answered packet by packet", "tok-singles", many(3, 120), {0x82, 0x82, 0x82}, false},
           {"every frame split, fragments reversed and repeated", "tok-fragments", many(5, 300), {0x83},
            true},
       }) {
    SCOPED_TRACE(c.name);
    auto s = mustOpen(c.token, true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send(s, c.packets));
    std::vector<Packet> got;
    EXPECT_EQ(readPackets(s, c.packets.size(), got), c.types);
    ASSERT_EQ(got.size(), c.packets.size());
    // Packet i of the answer must be the echo of request i, so order is checked along with
    // content.
    for (std::size_t i = 0; i < got.size(); ++i) expectEcho(c.packets[i], got[i]);
    const auto n = control_.server->udpNode()->counters(s->SessionID);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->fragmentsSent > 0, c.fragmented);
    // Fragments that come reversed or twice are part of normal reassembly and do not count as bad
    // frames.
    EXPECT_EQ(s->UDPBadFrames(), 0u);
  }
}

TEST_F(UdpSessionTest, TheNodeIgnoresPacketsThatAreNotFromTheTunnelAddress) {
  auto s = mustOpen("tok-udp");
  ASSERT_TRUE(s);
  Packet spoofed = packet(false, true, 84, 9);
  spoofed[15] = 99;  // source 10.8.0.99, with a header checksum that fits it
  // The old checksum has to be zeroed before the header is summed again. The ICMP checksum needs
  // no change, since over IPv4 it does not cover the addresses; the source address is then the one
  // thing wrong with this packet.
  put16(&spoofed[10], 0);
  put16(&spoofed[10], fold(sum16(spoofed.data(), 20)));
  Packet good = packet(false, true, 84, 10);
  // The spoofed packet goes first. Had the node echoed it, its reply would be read in place of the
  // good one, and expectEcho would fail on it.
  ASSERT_TRUE(send(s, {spoofed}));
  ASSERT_TRUE(send(s, {good}));
  std::vector<Packet> got;
  readPackets(s, 1, got);
  ASSERT_EQ(got.size(), 1u);
  expectEcho(good, got[0]);
  EXPECT_EQ(control_.server->udpNode()->counters(s->SessionID)->packetsDropped, 1u);
}

// What the reader skips is counted, and the expected totals follow from the faults scripted for
// tok-faulty. Both counters therefore have to match exactly, not just be above zero.
TEST_F(UdpSessionTest, ForeignDamagedAndReplayedDatagramsNeverEndTheSession) {
  auto s = mustOpen("tok-faulty");
  ASSERT_TRUE(s);
  // Before each reply the node sends 2 garbage datagrams, a frame and a fragment of another
  // session, and (from the second reply on) its previous frame again.
  constexpr std::uint64_t kPerReply = 2 + 2;
  EXPECT_EQ(s->UDPBadFrames(), kPerReply) << "the probe's answer";
  // The first reply has no frame before it that the node could repeat.
  EXPECT_EQ(s->ReplayDrops(), 0u);
  const int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(on(s, s->PingWait(1500ms))) << "round " << i;
    auto batch = std::vector<Packet>{packet(false, false, 1400, 1), packet(false, true, 900, 2)};
    ASSERT_TRUE(send(s, batch));
    std::vector<Packet> got;
    EXPECT_EQ(readPackets(s, 2, got), std::vector<std::uint8_t>{0x83});
    ASSERT_EQ(got.size(), 2u);
    expectEcho(batch[0], got[0]);
    expectEcho(batch[1], got[1]);
  }
  // The open's probe gets one reply and each round two, one for the ping and one for the batch: 1
  // + 2 * 5 = 11. All but the first come with a replay, so 10 drops. A replay counts as a bad
  // frame too, which gives 11 * 4 + 10 = 54.
  const std::uint64_t replies = 1 + 2 * kRounds;
  EXPECT_EQ(s->ReplayDrops(), replies - 1);
  EXPECT_EQ(s->UDPBadFrames(), replies * kPerReply + (replies - 1));
  EXPECT_FALSE(s->KeySessionError());
  const auto lines = logLines();
  // With 54 skipped datagrams the 256th is not reached, so the first is the one line expected.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("datagram skipped (1 so far): "); }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("datagram skipped (2 so far)"); }),
            0)
      << "only the 1st and every 256th are logged";
}

TEST_F(UdpSessionTest, APortUnreachableFromTheNodeIsSkippedByTheReader) {
  auto s = mustOpen("tok-udp");
  ASSERT_TRUE(s);
  const auto before = s->UDPBadFrames();
  control_.server->udpNode()->closeFor(700ms);
  // The ping meets a closed port; Linux reports the ICMP error on the next read, which the
  // reader counts and skips until the deadline ends the wait.
  auto lost = on(s, s->PingWait(300ms));
  ASSERT_FALSE(lost);
  // The wait ends by its deadline and not by the refused connection: an ICMP error says nothing
  // final about a node that may come back.
  EXPECT_TRUE(common::Is(lost.error(), common::ErrTimeout)) << lost.error().message();
  EXPECT_GT(s->UDPBadFrames(), before);
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("udp read: connection refused") != std::string::npos;
  }));
  // Starts as an error because a default Status means success and the loop would not run at all.
  // Ten tries of 300 ms reach well past the 700 ms for which the port is closed, so the first ones
  // may fail.
  common::Status back = common::Error("not tried");
  for (int i = 0; i < 10 && !back; ++i) back = on(s, s->PingWait(300ms));
  EXPECT_TRUE(back) << "the same session answers once the node is back: " << back.error().message();
}

TEST_F(UdpSessionTest, UnansweredPingsFailTheOpenAndAutomaticModeFallsBack) {
  auto explicitUDP = open(config("tok-silent", "udp"));
  ASSERT_FALSE(explicitUDP);
  EXPECT_TRUE(zr::isDataOpenError(explicitUDP.error()));
  EXPECT_TRUE(explicitUDP.error().message().starts_with("udp data path did not answer ping: "))
      << explicitUDP.error().message();
  EXPECT_TRUE(logLines().empty()) << "an explicit choice never falls back";

  auto automatic = open(config("tok-silent", "auto"));
  ASSERT_FALSE(automatic);
  // After the other transports have failed as well, automatic mode returns the error of the first
  // one tried, udp, not the last.
  EXPECT_EQ(automatic.error().message(), explicitUDP.error().message());
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], "zr: авто: транспорт udp не прошёл пробу данных (" + explicitUDP.error().message() +
                          ") — перебираю остальные");
  EXPECT_TRUE(lines[1].starts_with("zr: авто: quic тоже не прошёл за ")) << lines[1];
  // This node runs no QUIC listener: the handshake sent to its UDP port goes unanswered.
  EXPECT_TRUE(lines[1].ends_with(" (quic: handshake did not complete in time)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("zr: авто: tcp тоже не прошёл за ")) << lines[2];
  EXPECT_TRUE(lines[2].find(" (tcp data path did not answer ping: ") != std::string::npos) << lines[2];

  // Pings reached the node and opened there; it only never answered.
  const auto requests = control_.server->requests();
  // One open for the explicit choice, then three in automatic mode: udp, quic and tcp each ask the
  // control server for a session of their own.
  ASSERT_EQ(requests.size(), 4u);
}

TEST_F(UdpSessionTest, TheLastSequenceOfAKeySessionIsSentAndTheNextEndsIt) {
  auto s = mustOpen("tok-udp");
  ASSERT_TRUE(s);
  // Sets the number of the next frame to 2^31 - 1. Frame numbers must stay below 2^31, so exactly
  // one more frame can be sent.
  s->SeedSequence(2147483647);
  ASSERT_TRUE(on(s, s->PingWait(1500ms))) << "frame 2147483647 is still sealed and answered";
  // This frame would get number 2147483648. It is refused before it is sent, and the refusal
  // closes the session, since a frame number must not be used twice with one key.
  auto next = on(s, s->Ping());
  ASSERT_FALSE(next);
  EXPECT_TRUE(common::Is(next.error(), zr::ErrKeySessionExhausted)) << next.error().message();
  EXPECT_EQ(next.error().message(),
            "zr: ключевая сессия исчерпана — нужна новая сессия с новым ключом: номер кадра 2147483648 "
            "достиг порога ротации 2147483648");
  EXPECT_TRUE(s->closed());
  ASSERT_TRUE(s->KeySessionError());
  // Reads after the end give the stored key error, not a general cancellation, so a caller can
  // tell that it needs a new session.
  auto read = on(s, s->ReadFrame());
  ASSERT_FALSE(read);
  EXPECT_TRUE(common::Is(read.error(), zr::ErrKeySessionExhausted));
  EXPECT_EQ(read.error().message(), next.error().message());
  auto again = on(s, s->SendUploadBatch({}));
  EXPECT_TRUE(again) << "an empty batch sends nothing";
  std::vector<Packet> one{packet(false, true, 84, 1)};
  EXPECT_FALSE(send(s, one)) << "no frame is sealed after the end";
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == next.error().message() + " — закрываю сессию для смены ключа";
  }));
}

// The last owner may let go of a session while a read of it waits. The read must end (the
// session closes) and must not resume into a freed session.
TEST_F(UdpSessionTest, DroppingTheLastOwnerEndsAPendingReadSafely) {
  // A second io context with its own thread stands for a caller outside the session's loop. The
  // work guard keeps run() from returning while there is nothing to do yet.
  asio::io_context other;
  auto otherWork = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  enum class Start { suspendedOnTheStrand, queuedOnTheStrand, fromAnotherThread };
  struct Case { const char* name; Start start; };
  for (const auto& c : std::vector<Case>{
           {"waiting for a datagram on the strand", Start::suspendedOnTheStrand},
           {"spawned, not yet started", Start::queuedOnTheStrand},
           {"called from another thread", Start::fromAnotherThread},
       }) {
    SCOPED_TRACE(c.name);
    auto opened = asio::co_spawn(loop_.io(), zr::Open(config("tok-udp")), asio::use_future).get();
    ASSERT_TRUE(opened) << opened.error().message();
    // Moved, not copied: a reference left behind in opened would keep the session alive past
    // s.reset(), and the test would show nothing.
    std::shared_ptr<zr::Session> s = std::move(*opened);
    // Taken now, because the session cannot be asked for its strand once the last reference is
    // gone.
    const auto strand = s->executor();
    std::future<common::Result<zr::Frame>> read;
    if (c.start == Start::fromAnotherThread) {
      read = asio::co_spawn(other, s->ReadFrame(), asio::use_future);
      // The context has a single thread, so when this handler has run, the read spawned before it
      // has started there and gone over to the strand.
      asio::post(other, asio::use_future).get();
    } else {
      read = asio::co_spawn(strand, s->ReadFrame(), asio::use_future);
    }
    // A handler queued after the read runs once the read has suspended in its receive.
    if (c.start != Start::queuedOnTheStrand) asio::post(strand, asio::use_future).get();
    // Drops the test's reference while the read is, depending on the case, suspended in its
    // receive or possibly not yet begun.
    s.reset();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "the read ends with the session";
    auto f = read.get();
    ASSERT_FALSE(f);
    EXPECT_TRUE(common::Is(f.error(), common::ErrCanceled)) << f.error().message();
  }
  // The guard has to go first; with it in place run() would not return and join() would wait for
  // ever.
  otherWork.reset();
  otherThread.join();
}

// Sends, keep-alives and deadlines called from threads other than the session's strand are
// carried out on the strand (a checked build stops at a carrier used off it), while the
// session's reader takes every answer; PingWait and the probe from another thread too.
TEST_F(UdpSessionTest, SendsFromOtherThreadsAreCarriedOnTheSessionStrand) {
  auto s = mustOpen("tok-udp");
  ASSERT_TRUE(s);
  constexpr int kSenders = 3, kRounds = 8;
  // Expects 3 * 8 * 4 = 96 packets and 24 pongs, started before the senders so that a reader is
  // there for the answers. It is the session's single reader; the senders only send.
  auto reader = asio::co_spawn(s->executor(), readAnswers(s, kSenders * kRounds * 4, kSenders * kRounds),
                               asio::use_future);
  // One thread per sender, so the calls into the session can really overlap.
  asio::thread_pool pool(kSenders);
  std::vector<std::future<common::Status>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(asio::co_spawn(pool, sendRounds(s, i, kRounds), asio::use_future));
  }
  for (auto& f : senders) {
    auto st = f.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  // If answers are missing, closing the session ends the pending read, so that get() below returns
  // an error instead of hanging the test.
  if (reader.wait_for(90s) != std::future_status::ready) (void)s->Close();
  auto answers = reader.get();
  EXPECT_TRUE(answers) << answers.error().message();

  // Only possible now that the reader has finished: PingWait and the probe read for themselves,
  // and a session takes one waiting read at a time.
  auto ping = asio::co_spawn(pool, s->PingWait(5s), asio::use_future).get();
  EXPECT_TRUE(ping) << ping.error().message();
  auto probe = asio::co_spawn(pool, s->probeDataPath(), asio::use_future).get();
  EXPECT_TRUE(probe) << probe.error().message();
  pool.join();

  const auto n = control_.server->udpNode()->counters(s->SessionID);
  ASSERT_TRUE(n);
  // 1 for the open, 3 * 8 * 3 = 72 for the rounds (a batch, a ping and a single packet each) and 2
  // for the calls after them: 75 frames. The batch of three is one frame to the node.
  EXPECT_EQ(n->opened, 1u + kSenders * kRounds * 3 + 2) << "the open's probe, the rounds, PingWait, the probe";
  EXPECT_EQ(n->rejected + n->replayed, 0u);
  EXPECT_EQ(s->UDPBadFrames(), 0u);
}

// Only one read waits at a time: a second one is refused instead of sharing the receive
// buffer, and the first still gets its frame.
TEST_F(UdpSessionTest, ASecondReaderIsRefusedWhileOneWaits) {
  auto s = mustOpen("tok-udp");
  ASSERT_TRUE(s);
  auto first = asio::co_spawn(s->executor(), s->ReadFrame(), asio::use_future);
  // Comes back once the first read has been started on the strand; only then is the second certain
  // to be the one refused.
  asio::post(s->executor(), asio::use_future).get();
  auto secondRead = asio::co_spawn(s->executor(), s->ReadFrame(), asio::use_future);
  if (secondRead.wait_for(30s) != std::future_status::ready) {
    (void)s->Close();
    FAIL() << "a second reader waited alongside the first";
  }
  auto second = secondRead.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "zr: another ReadFrame is already waiting on this session");
  // The ping itself goes out before the read is refused. Its pong is the frame that lets the first
  // reader finish, so first.get() has to come after this call.
  auto ping = on(s, s->PingWait(5s));
  ASSERT_FALSE(ping) << "PingWait reads too";
  EXPECT_EQ(ping.error().message(), "zr: another ReadFrame is already waiting on this session");
  auto f = first.get();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, zr::kFramePong) << "the first reader takes the answer to PingWait's ping";
  EXPECT_TRUE(on(s, s->PingWait(5s))) << "and once it is done, reading works again";
}

// A carrier used off its session's strand stops a checked build at once. Sessions never do
// that (they hand every operation to the strand); the check guards the carriers to come.
TEST(UdpCarrierDeathTest, UseOffTheStrandStopsACheckedBuild) {
  if (!zr::kCheckStrand) GTEST_SKIP() << "only debug and sanitizer builds check";
  // This style starts the test program anew for the child process instead of just forking, which
  // matters where other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  auto aead = zr::newSessionAEAD("chacha20-poly1305", common::Bytes(32, 1));
  ASSERT_TRUE(aead);
  auto session = zr::Session::create(zr::Strand(asio::any_io_executor(io.get_executor())), 7,
                                     std::move(*aead));
  // Bound only so that the carrier has an existing local port to open to; nothing reads from it.
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto opened = asio::co_spawn(io, zr::openUDPData(*session, "127.0.0.1", peer.local_endpoint().port()),
                               asio::use_future);
  // Runs until the open has ended and then returns. From here no handler is running, so the calls
  // made directly from the test thread below are off the strand.
  io.run();
  auto carrier = opened.get();
  ASSERT_TRUE(carrier) << carrier.error().message();
  const auto soon = std::chrono::steady_clock::now() + 10s;
  EXPECT_DEATH((*carrier)->setDeadline(soon), "udp deadline called off the session's strand");
  EXPECT_DEATH((void)(*carrier)->close(), "udp close called off the session's strand");
  bool done = false;
  // The same calls, now from a handler on the session's strand. The carrier was closed only in the
  // child process of the death test, so here it is still open.
  asio::post(session->executor(), [&] {
    (*carrier)->setDeadline(soon);
    (*carrier)->setDeadline({});
    done = (*carrier)->close().ok();
  });
  // run() returned because it was out of work, which leaves the context stopped; without restart()
  // the next run() would return at once and done would stay false.
  io.restart();
  io.run();
  EXPECT_TRUE(done) << "on the strand the same calls are fine";
}

TEST_F(UdpSessionTest, OpenErrorsOfTheNodesAnswers) {
  struct Case {
    const char* token;
    const char* preference;
    std::string message;
    // Whether isDataOpenError holds for the error, which separates a failure of the data path from
    // a refusal or a bad answer on the control side.
    bool dataPath;
  };
  // A port of 0 counts as not returned, while 70000 and -1 are out of range, and these two kinds
  // differ in dataPath. With data_port 0 the value of udp_port is used and goes through the same
  // range check. An MTU of 1200 is fine for IPv4 but below the 1280 that IPv6 needs.
  for (const auto& c : std::vector<Case>{
           {"tok-reject", "udp", "control session rejected", false},
           {"tok-reject", "auto", "control session rejected", false},
           {"tok-reject-msg", "udp", "Тариф не позволяет подключение", false},
           {"tok-no-open", "udp", "open is not enabled for this account", false},
           {"tok-bad-id", "udp", R"(invalid session id: parsing "xyz": invalid syntax)", false},
           {"tok-long-id", "udp", R"(invalid session id: parsing "123456789": value out of range)", false},
           {"tok-short-key", "udp", "invalid session key", false},
           {"tok-bad-key", "udp", "invalid session key", false},
           {"tok-no-tunnel", "udp", "server did not return tunnel_ip", false},
           {"tok-v6-tunnel", "udp", "server did not return tunnel_ip", false},
           {"tok-port0", "udp", "server did not return data port", false},
           {"tok-pigeon", "auto", R"(unsupported control transport "carrier-pigeon")", false},
           {"tok-v6-unechoed", "udp", "согласование IPv6: узел включил IPv6, не согласовав ipv6_tunnel_v1",
            false},
           {"tok-v6-mtu", "udp",
            "согласование IPv6: для IPv6 нужен MTU туннеля не меньше 1280, узел прислал 1200", false},
           {"tok-v6-prefix", "udp", "согласование IPv6: IPv6-туннель требует адрес /128, узел прислал /64",
            false},
           {"tok-v6-linklocal", "udp",
            R"(согласование IPv6: узел прислал непригодный IPv6-адрес туннеля: "fe80::1")", false},
           // Cut to 16 bits these would dial ports 4464 and 65535 of the node.
           {"tok-port-70000", "udp", "server returned data port 70000 outside 1-65535", true},
           {"tok-port-minus-1", "udp", "server returned data port -1 outside 1-65535", true},
           {"tok-udp-port-70000", "udp", "server returned data port 70000 outside 1-65535", true},
           {"tok-mtu-70000", "udp", "server returned tunnel MTU 70000 outside 576-65535", true},
           {"tok-mtu-minus-5", "udp", "server returned tunnel MTU -5 outside 576-65535", true},
           {"tok-mtu-575", "udp", "server returned tunnel MTU 575 outside 576-65535", true},
       }) {
    SCOPED_TRACE(std::string(c.token) + " preferring " + c.preference);
    // Opened as IPv6 capable so that the IPv6 cases get as far as the checks of the node's
    // address, prefix and MTU.
    auto r = open(config(c.token, c.preference, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(zr::isDataOpenError(r.error()), c.dataPath);
  }
  EXPECT_TRUE(logLines().empty()) << "no failure here is one that falls back";
}

TEST_F(UdpSessionTest, ProbeCommandReportsTheSessionAndFailsWhenNoPingIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "the command dials the fixed control port 8603";
  // The process id in the name keeps test runs at the same time apart; the command gets this
  // directory as its configuration home.
  const auto home = std::filesystem::temp_directory_path() / fmt::format("udp-probe-{}", ::getpid());
  std::filesystem::create_directories(home);
  struct Case {
    const char* token;
    int status;
    // A leading line break ties the text to the start of a line, a trailing one to its end.
    std::vector<std::string> lines;  // each in the output (standard output and error)
    std::vector<std::string> absent; // nowhere in the output
  };
  for (const auto& c : std::vector<Case>{
           {"tok-udp", 0,
            {"transport: udp\n", "cipher: chacha20-poly1305\n", "tunnel address: 10.8.0.2\n", "MTU: 1400\n",
             "\nping 1: ", "\nping 2: ", "\nping 3: "},
            {"ping 3: udp", "unexpected", "no ping was answered"}},
           // The node sends four data frames before every answer: the open's probe takes a
           // data frame as proof of the path, and each ping reads a data frame, never its pong.
           {"tok-flood", 1,
            {"transport: udp\n", "\nping 1: unexpected ping response frame 0x82\n",
             "\nping 2: unexpected ping response frame 0x82\n",
             "\nping 3: unexpected ping response frame 0x82\n", "\nno ping was answered"},
            {}},
       }) {
    SCOPED_TRACE(c.token);
    // Standard error is merged into standard output because popen hands back only the latter, and
    // the expected lines may be in either.
    const std::string cmd = "XDG_CONFIG_HOME=" + home.string() + " OSTRELL_CLOCK_SOURCE=none " +
                            OSTRELL_CLI_BIN + " probe vpn://" + control_.host + ":443/" + c.token + " 2>&1";
    std::string out;
    // Stays -1 if the command cannot be started or does not exit by itself, so neither can pass
    // for an expected status.
    int status = -1;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      // Waits for the command to end, so by the check of the control server's requests below its
      // open has been made.
      const int st = ::pclose(f);
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    EXPECT_EQ(status, c.status) << out;
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << " in:\n" << out;
    const auto requests = control_.server->requests();
    ASSERT_FALSE(requests.empty()) << "the command never reached the control server";
    EXPECT_EQ(requests.back().action, "open");
  }
  std::filesystem::remove_all(home);
}

}  // namespace
