// The stream data node against a raw client on real sockets: lanes of one session, the
// lane limit and redials, bad input, the kill and refusal faults, the WebSocket data path,
// and the data port "open" names.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "raw_client.h"
#include "support/packets.h"
#include "support/test_support.h"
#include "testnode/control_exchange.h"
#include "testnode/control_server.h"
#include "zr/control_frame.h"
#include "zr/ws_client.h"

namespace {

using namespace std::chrono_literals;
using rawclient::Bytes;
using rawclient::ClientSession;
using rawclient::RawConn;

constexpr std::uint8_t kPing = 0x01, kPong = 0x81, kIPv4 = 0x02, kIPv4Reply = 0x82;
// The address ClientSession::make fills in when the settings leave it zero, as settingsFrom does
// not set one.
constexpr std::uint8_t kClientAddr[4] = {10, 8, 0, 2};
// An address from a range reserved for documentation. No TUN is configured in this fixture, so the
// node answers such packets itself.
constexpr std::uint8_t kFarAddr[4] = {198, 51, 100, 7};

// The session settings an account's "open" object gives.
testnode::DataSession settingsFrom(const std::string& open) {
  // The object is wrapped in a one-account document so that it passes through the same parser as a
  // real accounts file. Only its replies and faults are carried over; a transport or port given
  // here would have no effect.
  auto a = testnode::Accounts::parse(R"({"accounts":[{"token":"t","open":)" + open + "}]}");
  EXPECT_TRUE(a) << a.error().message();
  testnode::DataSession d;
  d.replies = a->list().at(0).open->replies;
  d.faults = a->list().at(0).open->faults;
  // Set by hand, not taken from the "open" object, so each session of this fixture accepts batched
  // replies.
  d.replyBatches = true;
  return d;
}

class StreamNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testnode::ControlServer::Options o;
    o.accounts = *testnode::Accounts::parse(R"({"accounts":[{"token":"t"}]})");
    o.tcpListen = "";
    o.wsListen = "127.0.0.1:0";
    o.certFile = testsupport::certsDir() / "server.pem";
    o.keyFile = testsupport::certsDir() / "server.key";
    // Port 0 lets the kernel choose, so runs do not collide; port() then reports the number the
    // stream listener got.
    o.udpListen = "127.0.0.1:0";
    o.threads = 2;
    server_ = std::make_unique<testnode::ControlServer>(std::move(o));
    auto st = server_->start();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_NE(port(), 0);
  }

  std::uint16_t port() const { return server_->streamNode()->port(); }
  testnode::StreamNode& node() { return *server_->streamNode(); }
  testnode::DataSessions& sessions() { return *server_->dataSessions(); }

  std::unique_ptr<ClientSession> session(const std::string& open = "{}") {
    auto c = ClientSession::make(settingsFrom(open));
    // The node has to know the id and key before the first frame arrives, otherwise that frame
    // belongs to no session and its connection is closed.
    auto st = sessions().addSession(c->settings);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }
  std::unique_ptr<RawConn> dial() {
    auto c = std::make_unique<RawConn>("127.0.0.1", port());
    EXPECT_TRUE(c->connected()) << std::strerror(c->error());
    return c;
  }
  // Sends a ping with payload on conn and returns the plaintext of the answer.
  std::optional<Bytes> ping(ClientSession& s, RawConn& conn, const std::string& payload) {
    // A blocking round trip: the next frame on conn is taken as the answer, so earlier answers
    // must have been read first. On a fresh connection this ping is also what joins it to the
    // session. Failures give an empty optional, which never equals a pong().
    if (!conn.send(s.stream(kPing, rawclient::text(payload)))) return std::nullopt;
    auto f = conn.readFrame();
    if (!f) return std::nullopt;
    return s.open(*f);
  }
  static Bytes pong(const std::string& payload) {
    Bytes b(1 + payload.size());
    b[0] = kPong;
    if (!payload.empty()) std::memcpy(b.data() + 1, payload.data(), payload.size());
    return b;
  }
  // A snapshot of the moment, for a session that is registered. Where the node may still be
  // catching up, as after a client closes, use waitFor instead.
  testnode::DataCounters counters(const ClientSession& s) { return *sessions().counters(s.id); }
  bool waitFor(const ClientSession& s, const std::function<bool(const testnode::DataCounters&)>& pred) {
    return sessions().waitFor(s.id, pred, 10s);
  }

  std::unique_ptr<testnode::ControlServer> server_;
};

TEST_F(StreamNodeTest, LanesOfASessionEachAnswerOnTheirOwn) {
  // Whether the node sends the prefix and the frame in one write or two must make no difference to
  // a reader that takes 4 bytes and then the announced length.
  for (const char* writes : {"coalesced", "split"}) {
    SCOPED_TRACE(writes);
    auto s = session(std::string(R"({"replies":{"stream_writes":")") + writes + R"("}})");
    std::vector<std::unique_ptr<RawConn>> lanes;
    for (int i = 0; i < 3; ++i) lanes.push_back(dial());
    for (int i = 0; i < 3; ++i) {
      const std::string payload = "ping" + std::to_string(i);
      EXPECT_EQ(ping(*s, *lanes[std::size_t(i)], payload), pong(payload)) << "lane " << i;
    }
    // Tunnel traffic is answered on the lane it came on, batched or not.
    const auto packet = testpackets::udp(kClientAddr, kFarAddr, 4000, 53, rawclient::text("hello"));
    ASSERT_TRUE(lanes[2]->send(s->stream(kIPv4, packet)));
    auto echo = lanes[2]->readFrame();
    ASSERT_TRUE(echo);
    auto plain = s->open(*echo);
    ASSERT_TRUE(plain);
    ASSERT_EQ((*plain)[0], kIPv4Reply);
    // The echoed packet has the length of the one sent, behind one type byte. The pointer below
    // skips that byte and the 20-byte IPv4 header, landing on the UDP ports: 4000 is 0x0FA0, so a
    // swapped pair reads 0, 53, 0x0F, 0xA0.
    ASSERT_EQ(plain->size(), 1 + packet.size());
    const std::uint8_t* udp = plain->data() + 1 + 20;
    EXPECT_EQ(Bytes(udp, udp + 4), (Bytes{0, 53, 0x0F, 0xA0})) << "the ports come back swapped";
    EXPECT_EQ(Bytes(udp + 8, udp + 13), rawclient::text("hello"));
    // The warm-up ping of a new lane is answered like any ping.
    EXPECT_EQ(ping(*s, *lanes[1], "w"), pong("w"));

    const auto k = counters(*s);
    EXPECT_EQ(k.lanesAccepted, 3u);
    EXPECT_EQ(k.lanesLive, 3u);
    // Three joining pings and the "w" one. The UDP packet counts under packetsAnswered instead.
    EXPECT_EQ(k.pingsAnswered, 4u);
    EXPECT_EQ(k.packetsAnswered, 1u);
    lanes[0].reset();
    // The close reaches the node asynchronously, so the live count is awaited, not read once.
    EXPECT_TRUE(waitFor(*s, [](const auto& c) { return c.lanesLive == 2; })) << "a closed lane leaves";
    EXPECT_EQ(ping(*s, *lanes[1], "still"), pong("still"));
  }
}

TEST_F(StreamNodeTest, BadInputClosesThatConnectionOnly) {
  auto s = session();
  auto other = session();
  // This lane stays open through each case below and shows after each that the session itself is
  // unharmed.
  auto good = dial();
  ASSERT_EQ(ping(*s, *good, "first"), pong("first"));

  auto tampered = s->frame(kPing, rawclient::text("ping"));
  // One changed bit makes the frame fail to open. The id at its start is intact, so the node still
  // finds the session and counts the frame as rejected, not as foreign.
  tampered.back() ^= 0x01;
  auto wrongLabel = s->frame(kPing, rawclient::text("ping"));
  // Four bytes are copied, the terminating zero included, over the label at offset 8.
  std::memcpy(wrongLabel.data() + 8, "S2C", 4);
  Bytes unknownID = s->frame(kPing, rawclient::text("ping"));
  // The id is the frame's first four bytes. Flipping one bit always gives a different id:
  // 0x12345678 becomes 0x12B45678.
  rawclient::put32(unknownID.data(), s->id ^ 0x00800000);
  Bytes shortFrame(10, 0);
  // A known id with too little behind it, so this too counts against the session and not as a
  // foreign frame.
  rawclient::put32(shortFrame.data(), s->id);
  struct Case {
    const char* name;
    std::vector<Bytes> sends;  // in order, on a fresh connection
    // Expected increases: the first two are counters of the whole node, while rejected and joined
    // belong to session s.
    std::uint64_t badLengths, foreign, rejected;
    std::uint64_t joined;  // lanes the session accepted on the way
  };
  // The two bad lengths are sent as bare prefixes with no body, so the node has to refuse them on
  // the number alone. 0x00200001 is 2097153, one more than the largest frame allowed. The last two
  // cases join the lane first, which shows that a joined connection is held to the same rules.
  for (const auto& c : std::vector<Case>{
           {"length 0", {Bytes{0, 0, 0, 0}}, 1, 0, 0, 0},
           {"length 2097153", {Bytes{0x00, 0x20, 0x00, 0x01}}, 1, 0, 0, 0},
           {"a frame of no session", {rawclient::prefixed(unknownID)}, 0, 1, 0, 0},
           {"a frame that does not open", {rawclient::prefixed(tampered)}, 0, 0, 1, 0},
           {"a server-to-client label", {rawclient::prefixed(wrongLabel)}, 0, 0, 1, 0},
           {"a frame shorter than a sealed one", {rawclient::prefixed(shortFrame)}, 0, 0, 1, 0},
           {"another session's frame on a joined lane",
            {s->stream(kPing, rawclient::text("ok")), other->stream(kPing, rawclient::text("x"))}, 0, 1, 0, 1},
           {"a length 0 after a good frame", {s->stream(kPing, rawclient::text("ok")), Bytes{0, 0, 0, 0}}, 1, 0, 0, 1},
       }) {
    SCOPED_TRACE(c.name);
    // The counters only add up over the cases, so each case compares differences.
    const auto before = node().stats();
    const auto rejectedBefore = counters(*s).rejected;
    const auto joinedBefore = counters(*s).lanesAccepted;
    auto bad = dial();
    for (const auto& b : c.sends) ASSERT_TRUE(bad->send(b));
    // This also skips the pong of a good first frame. The counters below are read without waiting,
    // which relies on the node counting the bad input before it closes the connection.
    EXPECT_TRUE(bad->closedByNode()) << "the node keeps the connection open";
    const auto after = node().stats();
    EXPECT_EQ(after.badLengths - before.badLengths, c.badLengths);
    EXPECT_EQ(after.foreignFrames - before.foreignFrames, c.foreign);
    EXPECT_EQ(counters(*s).rejected - rejectedBefore, c.rejected);
    EXPECT_EQ(counters(*s).lanesAccepted - joinedBefore, c.joined) << "a connection joins only with a frame that opens";
    EXPECT_EQ(ping(*s, *good, c.name), pong(c.name)) << "the session's other lane goes on";
  }
  EXPECT_TRUE(waitFor(*s, [](const auto& c) { return c.lanesLive == 1; })) << "closed connections stay joined";
}

TEST_F(StreamNodeTest, TakesTheLargestFrameAndAnswersIt) {
  auto s = session();
  auto lane = dial();
  // A ping padded so that the stream frame is 2097152 bytes long, the largest there is.
  const std::string big(2097152 - zr::kFrameOverhead - 1, 'p');
  const auto stream = s->stream(kPing, rawclient::text(big));
  ASSERT_EQ(rawclient::get32(stream.data()), 2097152u);
  ASSERT_TRUE(lane->send(stream));
  auto f = lane->readFrame();
  ASSERT_TRUE(f) << "no answer to the largest frame";
  auto plain = s->open(*f);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], kPong);
  // A second exchange shows that both sides still agree on where the next frame starts.
  EXPECT_EQ(ping(*s, *lane, "after"), pong("after"));
}

TEST_F(StreamNodeTest, HoldsEightLanesAtOnceAndTakesARedial) {
  struct Case {
    const char* open;
    std::size_t max;
  };
  // Eight is the limit when the account sets none; the second case lowers it to two through the
  // fault settings.
  for (const auto& c : std::vector<Case>{{"{}", 8}, {R"({"faults":{"lanes":{"max":2}}})", 2}}) {
    SCOPED_TRACE(c.open);
    auto s = session(c.open);
    std::vector<std::unique_ptr<RawConn>> lanes;
    for (std::size_t i = 0; i < c.max; ++i) {
      lanes.push_back(dial());
      ASSERT_EQ(ping(*s, *lanes.back(), "j"), pong("j")) << "lane " << i;
    }
    // The TCP connection itself succeeds. The refusal comes when its first frame would join it to
    // a session that is already full.
    auto extra = dial();
    ASSERT_TRUE(extra->send(s->stream(kPing, rawclient::text("one too many"))));
    EXPECT_TRUE(extra->closedByNode());
    EXPECT_EQ(counters(*s).lanesRefused, 1u);

    lanes[1].reset();
    // Until the node has seen the close, the session is still full and the redial would be refused
    // like the extra connection.
    ASSERT_TRUE(waitFor(*s, [&c](const auto& k) { return k.lanesLive == c.max - 1; }));
    auto redial = dial();
    EXPECT_EQ(ping(*s, *redial, "back"), pong("back")) << "a redialled lane joins again";
    const auto k = counters(*s);
    // lanesAccepted counts joins over the session's life, so the first case ends at 9 accepted
    // with 8 live. The refused connection is in neither number.
    EXPECT_EQ(k.lanesAccepted, c.max + 1);
    EXPECT_EQ(k.lanesLive, c.max);
  }
}

TEST_F(StreamNodeTest, KillFaultsCloseTheSessionsLanes) {
  auto s = session();
  auto bystander = session();
  std::vector<std::unique_ptr<RawConn>> lanes;
  // Each ping is answered before the next dial, so the lanes join in the order of the vector and
  // the index given to killLane matches it.
  for (int i = 0; i < 3; ++i) {
    lanes.push_back(dial());
    ASSERT_EQ(ping(*s, *lanes.back(), "j"), pong("j"));
  }
  auto other = dial();
  ASSERT_EQ(ping(*bystander, *other, "j"), pong("j"));

  ASSERT_TRUE(node().killLane(s->id, 1));
  EXPECT_TRUE(lanes[1]->closedByNode());
  // The next killLane calls depend on this: with two lanes left the valid indexes are 0 and 1, so
  // index 2 has to fail.
  ASSERT_TRUE(waitFor(*s, [](const auto& c) { return c.lanesLive == 2; }));
  EXPECT_EQ(ping(*s, *lanes[0], "a"), pong("a"));
  EXPECT_EQ(ping(*s, *lanes[2], "b"), pong("b"));
  EXPECT_FALSE(node().killLane(s->id, 2)) << "only two lanes are left";
  EXPECT_FALSE(node().killLane(s->id ^ 1, 0)) << "no such session";

  EXPECT_EQ(node().killLanes(s->id), 2u);
  EXPECT_TRUE(lanes[0]->closedByNode());
  EXPECT_TRUE(lanes[2]->closedByNode());
  // One lane from killLane and two from killLanes.
  EXPECT_TRUE(waitFor(*s, [](const auto& c) { return c.lanesLive == 0 && c.lanesKilled == 3; }));
  EXPECT_EQ(ping(*bystander, *other, "alive"), pong("alive")) << "another session's lane stays";
}

// Redials until one connects (the listener opens again after the refusal).
std::unique_ptr<RawConn> redialWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto c = std::make_unique<RawConn>("127.0.0.1", port);
    // At least one attempt is made whatever the limit. Once time is up the failed connection is
    // returned, so callers check connected() themselves.
    if (c->connected() || std::chrono::steady_clock::now() > until) return c;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(StreamNodeTest, RefusesNewConnectionsForAWhile) {
  auto s = session();
  auto lane = dial();
  ASSERT_EQ(ping(*s, *lane, "j"), pong("j"));
  node().refuseFor(300ms);
  // This dial has to fall within the 300 ms. Connections already accepted do not depend on the
  // listener, which is why the lane's ping still works.
  RawConn refused("127.0.0.1", port());
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  EXPECT_EQ(ping(*s, *lane, "open lanes stay"), pong("open lanes stay"));
  auto again = redialWithin(port(), 10s);
  ASSERT_TRUE(again->connected()) << "the listener did not open again";
  EXPECT_EQ(ping(*s, *again, "back"), pong("back"));
}

TEST_F(StreamNodeTest, ScriptedLaneFaultsFireOnceAfterSoManyFrames) {
  struct Case {
    const char* open;
    std::vector<std::size_t> killed;  // of lanes 0, 1, 2
    bool refuses;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"faults":{"lanes":{"after":4,"kill":1}}})", {1}, false},
           {R"({"faults":{"lanes":{"after":4,"kill_all":true,"refuse_ms":400}}})", {0, 1, 2}, true},
       }) {
    SCOPED_TRACE(c.open);
    auto s = session(c.open);
    std::vector<std::unique_ptr<RawConn>> lanes;
    // The joining pings are frames one to three of the session. The count runs across its lanes,
    // so the fourth frame can come on any of them: it is sent on lane 0 and the first case closes
    // lane 1.
    for (int i = 0; i < 3; ++i) {
      lanes.push_back(dial());
      ASSERT_EQ(ping(*s, *lanes.back(), "j"), pong("j"));
    }
    // The fourth frame fires the fault; its answer may or may not come first.
    ASSERT_TRUE(lanes[0]->send(s->stream(kPing, rawclient::text("fourth"))));
    // closedByNode skips over a pong that got out before the close.
    for (std::size_t i : c.killed) EXPECT_TRUE(lanes[i]->closedByNode()) << "lane " << i;
    if (c.refuses) {
      // refuse_ms starts with the fault, so this dial must come within 400 ms of it.
      RawConn refused("127.0.0.1", port());
      EXPECT_EQ(refused.error(), ECONNREFUSED) << "a redial right after the fault is refused";
      auto again = redialWithin(port(), 10s);
      ASSERT_TRUE(again->connected());
      EXPECT_EQ(ping(*s, *again, "back"), pong("back"));
    } else {
      // Frames five and six are past the threshold of four and must not close anything more.
      EXPECT_EQ(ping(*s, *lanes[2], "more"), pong("more")) << "the fault fires once";
      EXPECT_EQ(ping(*s, *lanes[2], "more"), pong("more"));
    }
    EXPECT_EQ(counters(*s).lanesKilled, c.killed.size());
  }
}

// A UDP socket towards the node's UDP port, with a 5-second receive timeout.
class UdpClient {
 public:
  // A datagram is one sealed frame without the length prefix that streams need. The socket is not
  // connected, so the target address goes with each send.
  explicit UdpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~UdpClient() { ::close(fd_); }
  void send(const Bytes& d) {
    // A failed ASSERT returns from this method only; the calling test goes on and is still marked
    // as failed.
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_), ssize_t(d.size()));
  }
  // The next datagram's plaintext for s; nothing after the timeout or when it does not open.
  std::optional<Bytes> answer(ClientSession& s) {
    // A longer datagram would be cut off at 2048 bytes and then fail to open.
    std::uint8_t buf[2048];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return s.open(rawclient::ByteView(buf, std::size_t(n)));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

TEST_F(StreamNodeTest, OnlyAnAuthenticFrameTiesASessionToItsCarrier) {
  // One socket serves all the sessions below, since the node tells them apart by the id in the
  // frame.
  UdpClient udp(server_->udpNode()->port());
  {
    SCOPED_TRACE("a session on UDP is closed to lanes");
    auto s = session();
    udp.send(s->frame(kPing, rawclient::text("udp")));
    ASSERT_EQ(udp.answer(*s), pong("udp"));
    auto lane = dial();
    // The frame is authentic, but the session was tied to UDP by its first ping, so the connection
    // is closed and never counts as a lane.
    ASSERT_TRUE(lane->send(s->stream(kPing, rawclient::text("lane"))));
    EXPECT_TRUE(lane->closedByNode());
    EXPECT_EQ(counters(*s).lanesAccepted, 0u);
  }
  {
    SCOPED_TRACE("a forged datagram does not take a session from lanes");
    auto s = session();
    auto witness = session();
    auto forged = s->frame(kPing, rawclient::text("forged"));
    forged.back() ^= 0x01;
    udp.send(forged);
    // The node reads its socket in order: once the witness is answered, the forgery was seen.
    udp.send(witness->frame(kPing, rawclient::text("w")));
    ASSERT_EQ(udp.answer(*witness), pong("w"));
    auto lane = dial();
    // The same session still joins a lane, so the forged datagram did not tie it to UDP.
    EXPECT_EQ(ping(*s, *lane, "lane"), pong("lane"));
  }
  {
    SCOPED_TRACE("a forged lane frame does not take a session from UDP");
    auto s = session();
    auto forged = s->frame(kPing, rawclient::text("forged"));
    forged.back() ^= 0x01;
    auto lane = dial();
    ASSERT_TRUE(lane->send(rawclient::prefixed(forged)));
    // Waiting for the close makes sure the node has dealt with the forged frame before the genuine
    // datagram is sent.
    EXPECT_TRUE(lane->closedByNode());
    udp.send(s->frame(kPing, rawclient::text("udp")));
    EXPECT_EQ(udp.answer(*s), pong("udp"));
  }
}

// The session is held by reference across the suspensions, so the caller keeps it alive until the
// task ends; the payload is copied into the coroutine.
common::Task<common::Result<Bytes>> pingOverWebSocket(std::uint16_t port, ClientSession& s, std::string payload) {
  auto conn = co_await zr::dialWS("127.0.0.1", "127.0.0.1", "/api/v3/sync/stream", std::chrono::seconds(5), port);
  if (!conn) co_return std::move(conn).error();
  (*conn)->setDeadline(std::chrono::steady_clock::now() + 5s);
  // As the client writes: the prefix and the frame as two messages.
  const auto frame = s.frame(kPing, rawclient::text(payload));
  std::uint8_t prefix[4];
  rawclient::put32(prefix, std::uint32_t(frame.size()));
  // The node must treat the messages as one byte stream, because the prefix arrives in a message
  // of its own.
  if (auto st = co_await (*conn)->write(prefix); !st) co_return std::move(st).error();
  if (auto st = co_await (*conn)->write(frame); !st) co_return std::move(st).error();
  std::uint8_t head[4];
  // readFull gathers the exact count, however the node splits its answer into messages.
  if (auto st = co_await (*conn)->readFull(head); !st) co_return std::move(st).error();
  Bytes answer(rawclient::get32(head));
  if (auto st = co_await (*conn)->readFull(answer); !st) co_return std::move(st).error();
  // Closed before the answer is opened, so the lane leaves the session even when opening fails.
  co_await (*conn)->close();
  auto plain = s.open(answer);
  if (!plain) co_return common::Error("the answer does not open");
  co_return *plain;
}

TEST_F(StreamNodeTest, WebSocketDataPathCarriesTheSameStream) {
  // The server presents a certificate from the test directory, so the test CA has to be trusted
  // before the first dial.
  testsupport::trustTestCA();
  for (const char* writes : {"coalesced", "split"}) {
    SCOPED_TRACE(writes);
    auto s = session(std::string(R"({"replies":{"stream_writes":")") + writes + R"("}})");
    const std::uint16_t ws = server_->wsPort();
    auto got = testsupport::run<common::Result<Bytes>>([ws, &s] { return pingOverWebSocket(ws, *s, "over ws"); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, pong("over ws"));
    // One accepted lane shows that the two messages were taken as one frame on one lane; the live
    // count falls to zero once the close has arrived.
    EXPECT_TRUE(waitFor(*s, [](const auto& c) { return c.lanesAccepted == 1 && c.lanesLive == 0; }));
  }
}

TEST(OpenAnswer, NamesTheDataPortOfTheChosenTransport) {
  testnode::DataSessions sessions({});
  struct Case {
    const char* open;
    testnode::DataNodes nodes;
    int port;
  };
  // Three different numbers, so the port in the answer tells which listener was chosen: 1111 for
  // UDP, 2222 for the stream, 3333 for WebSocket.
  const testnode::DataNodes all{&sessions, 1111, 2222, 3333};
  // Besides the plain choices: spaces and letter case in the transport do not matter, "ws" falls
  // back to 2222 when there is no WebSocket port, and an explicit data_port wins over the
  // listener's own. With no stream port, "tcp" yields 0. The last case maps the request's "tcp"
  // preference through transport_for.
  for (const auto& c : std::vector<Case>{
           {R"({"transport":"udp"})", all, 1111},
           {R"({"transport":"quic"})", all, 1111},
           {R"({"transport":"tcp"})", all, 2222},
           {R"({"transport":"https","server_caps":["https_split_v1"]})", all, 2222},
           {R"({"transport":" TCP "})", all, 2222},
           {R"({"transport":"ws"})", all, 3333},
           {R"({"transport":"ws"})", {&sessions, 1111, 2222, 0}, 2222},
           {R"({"transport":"tcp","data_port":5555})", all, 5555},
           {R"({"transport":"tcp"})", {&sessions, 1111, 0, 3333}, 0},
           {R"({"transport_for":{"tcp":"tcp"}})", all, 2222},
       }) {
    auto a = testnode::Accounts::parse(std::string(R"({"accounts":[{"token":"t","open":)") + c.open + "}]}");
    ASSERT_TRUE(a) << a.error().message();
    const testnode::OpenedRequest req{
        "t", 1700000000,
        R"({"protocol_version":2,"action":"open","username":"","secret_key":"t","transport_preference":"tcp"})", 0};
    const auto answer = testnode::answerControl(a->list().at(0), req, c.nodes);
    // The opener takes the first 32 bytes and everything from offset 34; the two bytes between
    // them are left out.
    auto plain = zr::openAeadFrameParts("t", zr::kLabelServerToClient, common::ByteView(answer.frame.data(), 32),
                                        common::ByteView(answer.frame.data() + 34, answer.frame.size() - 34));
    ASSERT_TRUE(plain) << c.open;
    auto json = zr::decodeAeadResponse(*plain);
    ASSERT_TRUE(json) << c.open;
    const auto doc = boost::json::parse(*json).as_object();
    EXPECT_EQ(doc.at("data_port").as_int64(), c.port) << c.open;
  }
}

// Binds a TCP or UDP socket on 127.0.0.1:port (0: any); returns it and its port.
std::pair<int, std::uint16_t> bindLoopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // On failure the socket is closed here and -1 returned; otherwise the caller owns the descriptor
  // and has to close it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  // With port 0 the kernel picks the number at bind, and it can only be learned by asking
  // afterwards.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

TEST(StreamNodeListener, TakesTheUdpNodesPortWhereItIsFree) {
  auto start = [](std::uint16_t udpPort) {
    testnode::ControlServer::Options o;
    o.tcpListen = "";
    o.wsListen = "";
    o.udpListen = "127.0.0.1:" + std::to_string(udpPort);
    auto s = std::make_unique<testnode::ControlServer>(std::move(o));
    auto st = s->start();
    EXPECT_TRUE(st) << st.error().message();
    return s;
  };
  // A port free for both protocols: the data listener shares the UDP node's number.
  std::uint16_t free = 0;
  // The kernel offers a free TCP port and the same number is then tried for UDP; if it is taken
  // there, another round starts. Both sockets are closed before the node starts, as it has to bind
  // that number itself.
  for (int tries = 0; tries < 20 && free == 0; ++tries) {
    auto [t, p] = bindLoopback(SOCK_STREAM, 0);
    auto [u, q] = bindLoopback(SOCK_DGRAM, p);
    if (u >= 0) free = p;
    ::close(t);
    if (u >= 0) ::close(u);
  }
  ASSERT_NE(free, 0);
  {
    auto s = start(free);
    EXPECT_EQ(s->udpNode()->port(), free);
    EXPECT_EQ(s->streamNode()->port(), free);
  }
  // Its TCP port taken: another port on the same address.
  auto [busy, port] = bindLoopback(SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  ::listen(busy, 1);
  {
    auto s = start(port);
    EXPECT_EQ(s->udpNode()->port(), port);
    EXPECT_NE(s->streamNode()->port(), port);
    EXPECT_NE(s->streamNode()->port(), 0);
  }
  ::close(busy);
}

}  // namespace
