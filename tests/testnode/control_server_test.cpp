// The control server's own behaviour: the answers it builds for each fault, its WebSocket
// routes, and its start and stop. The client's framing code is the independent peer here.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "common/bytes.h"
#include "support/test_support.h"
#include "testnode/control_exchange.h"
#include "testnode/control_server.h"
#include "zr/control_frame.h"
#include "zr/server_clock.h"
#include "zr/ws_client.h"

namespace {

// Wraps one entry in a whole document, so that the faults tested here pass through the same parser
// and the same defaults as a real account file.
testnode::Account account(const std::string& entry) {
  auto a = testnode::Accounts::parse(R"({"accounts":[)" + entry + "]}");
  EXPECT_TRUE(a) << a.error().message();
  return a->list().at(0);
}

// The secret goes both into the token that opened the frame and into the JSON's secret_key. An
// account with token "t" and the secret "someone-else" therefore gives the mismatch case.
testnode::OpenedRequest request(const std::string& action, const std::string& secret) {
  return {secret, 1700000000,
          R"({"protocol_version":2,"action":")" + action + R"(","username":"","secret_key":")" +
              secret + R"("})",
          0};
}

// The plaintext of a response frame, opened by the client's code; empty when it does not open.
common::Bytes openResponse(const std::string& token, const testnode::Bytes& frame) {
  // A frame needs 32 head bytes and a two-byte length before any sealed data. The check also keeps
  // the subtraction below from wrapping around.
  if (frame.size() < 34) return {};
  // The sealed part is taken from the frame's real size and not from its length field, so a false
  // length does not affect this helper.
  auto plain = zr::openAeadFrameParts(token, zr::kLabelServerToClient,
                                      common::ByteView(frame.data(), 32),
                                      common::ByteView(frame.data() + 34, frame.size() - 34));
  return plain ? *plain : common::Bytes{};
}

std::string responseJson(const common::Bytes& plain) {
  auto text = zr::decodeAeadResponse(plain);
  // A decoding error comes back in angle brackets, so a failed comparison shows the reason instead
  // of an empty text.
  return text ? std::string(*text) : "<" + text.error().message() + ">";
}

// The rows show who decides the body. A profile gets "status":"ok" in front unless it has a status
// of its own, a rejection replaces the profile entirely, and a slow fault leaves the body alone.
// An unknown action or a foreign secret_key gives an error that is still sealed under the
// account's key.
TEST(AnswerControl, BuildsTheBodyFromTheProfileOrTheFault) {
  struct Case {
    const char* entry;
    const char* action;
    const char* secret;
    const char* json;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"token":"t","profile":{"username":"u","nodes":[]}})", "profile", "t",
            R"({"status":"ok","username":"u","nodes":[]})"},
           {R"({"token":"t","profile":{"status":"maintenance"}})", "profile", "t",
            R"({"status":"maintenance"})"},
           {R"({"token":"t","profile":{"username":"u"},"fault":{"kind":"reject","message":"Нет"}})",
            "profile", "t", R"({"status":"error","message":"Нет"})"},
           {R"({"token":"t","fault":{"kind":"reject","status":"blocked"}})", "profile", "t",
            R"({"status":"blocked"})"},
           {R"({"token":"t","profile":{"username":"u"},"fault":{"kind":"slow","delay_ms":5}})",
            "profile", "t", R"({"status":"ok","username":"u"})"},
           {R"({"token":"t","profile":{"username":"u"}})", "open2", "t",
            R"({"status":"error","message":"unknown action \"open2\""})"},
           {R"({"token":"t","profile":{"username":"u"}})", "profile", "someone-else",
            R"({"status":"error","message":"secret_key does not match the key of the frame"})"},
       }) {
    const auto a = account(c.entry);
    const auto answer = testnode::answerControl(a, request(c.action, c.secret));
    EXPECT_FALSE(answer.close) << c.entry;
    // The action is reported as the client sent it, even when it is unknown, as with "open2".
    EXPECT_EQ(answer.action, c.action);
    EXPECT_EQ(responseJson(openResponse("t", answer.frame)), c.json) << c.entry;
  }
}

// One account and one request serve for all the faults, so the difference between two answers
// comes from the fault alone. The undisturbed body is 30 bytes, and its plaintext 32 with the
// two-byte length in front.
TEST(AnswerControl, ShapesTheFrameAsTheFaultSays) {
  const std::string body = R"({"status":"ok","username":"u"})";
  auto answer = [](const char* fault) {
    return testnode::answerControl(
        account(std::string(R"({"token":"t","profile":{"username":"u"},"fault":)") + fault + "}"),
        request("profile", "t"));
  };

  auto trailing = openResponse("t", answer(R"({"kind":"trailing_bytes","count":7})").frame);
  // Here 2 + 30 + 7 = 39 bytes of plaintext; the decoder still reads just the 30 that the prefix
  // announces.
  EXPECT_EQ(trailing.size(), 2 + body.size() + 7);
  EXPECT_EQ(responseJson(trailing), body);

  auto truncated = openResponse("t", answer(R"({"kind":"truncated_json","extra":3})").frame);
  ASSERT_EQ(truncated.size(), 2 + body.size());
  // The prefix claims 33 bytes while 30 follow, so the frame opens properly and the fault shows
  // first in the plaintext.
  EXPECT_EQ(common::loadBigEndian16(truncated.data()), body.size() + 3);

  // One byte is too short to hold even the two-byte length prefix.
  EXPECT_EQ(openResponse("t", answer(R"({"kind":"short_plaintext"})").frame).size(), 1u);

  // The false value sits in the outer length field at bytes 32 and 33, which a client reads before
  // it decrypts anything.
  const auto badLength = answer(R"({"kind":"bad_length","length":5})").frame;
  ASSERT_GE(badLength.size(), 34u);
  EXPECT_EQ(common::loadBigEndian16(&badLength[32]), 5);

  const auto wrongKey = answer(R"({"kind":"wrong_key","token":"other"})").frame;
  // Both halves are needed: the account's key must fail, and the other key must open an otherwise
  // normal answer. A merely damaged frame would pass the first check alone.
  EXPECT_TRUE(openResponse("t", wrongKey).empty());
  EXPECT_EQ(responseJson(openResponse("other", wrongKey)), body);

  EXPECT_EQ(responseJson(openResponse("t", answer(R"({"kind":"bad_json","text":"{nope"})").frame)),
            "{nope");
  const auto closed = answer(R"({"kind":"close"})");
  EXPECT_TRUE(closed.close);
  // The delay is returned as a value and the frame is built at once, so this check does not have
  // to wait.
  EXPECT_EQ(answer(R"({"kind":"slow","delay_ms":250})").delay, std::chrono::milliseconds(250));
}

testnode::ControlServer::Options loopbackOptions(const std::string& tcp, const std::string& ws) {
  testnode::ControlServer::Options o;
  // The parse result is dereferenced directly, as the document is a constant with one plain
  // account.
  o.accounts = *testnode::Accounts::parse(R"({"accounts":[{"token":"t"}]})");
  o.tcpListen = tcp;
  o.wsListen = ws;
  o.certFile = testsupport::certsDir() / "server.pem";
  o.keyFile = testsupport::certsDir() / "server.key";
  return o;
}

// Dials, and on success closes again, on one io_context.
common::Task<common::Status> upgrade(std::string path, std::uint16_t port) {
  auto conn = co_await zr::dialWS("127.0.0.1", "127.0.0.1", std::move(path), std::chrono::seconds(5), port);
  if (!conn) co_return std::move(conn).error();
  co_await (*conn)->close();
  co_return common::Status{};
}

TEST(ControlServer, UpgradesOnlyTheControlPath) {
  // The client verifies the server's certificate, so the test CA has to be trusted before the
  // first dial.
  testsupport::trustTestCA();
  testnode::ControlServer server(loopbackOptions("", "127.0.0.1:0"));
  ASSERT_TRUE(server.start());
  // Port 0 lets the system choose a free port, so the real number can be read only after start().
  const std::uint16_t port = server.wsPort();
  ASSERT_NE(port, 0);
  struct Case {
    const char* path;
    const char* error;  // "" = upgraded
  };
  for (const auto& c : std::vector<Case>{
           {"/api/v3/sync/channel", ""},
           {"/api/v3/sync/stream", "ws upgrade отклонён: 404 Not Found"},
           {"/", "ws upgrade отклонён: 404 Not Found"},
       }) {
    // run() finishes the coroutine before the loop moves on, which keeps the captured reference to
    // the row valid.
    auto st = testsupport::run<common::Status>([&c, port] { return upgrade(c.path, port); });
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error) << c.path;
    }
  }
}

TEST(ControlServer, StopCutsOpenConnectionsAndFreesItsPorts) {
  testnode::ControlServer first(loopbackOptions("127.0.0.1:0", "127.0.0.1:0"));
  ASSERT_TRUE(first.start());
  // The chosen ports are written down while the server runs, because the last step must bind these
  // same two again.
  const std::string tcp = "127.0.0.1:" + std::to_string(first.tcpPort());
  const std::string ws = "127.0.0.1:" + std::to_string(first.wsPort());

  // A second server on a taken port must fail from start() itself, with the address in the
  // message, rather than come up without its listener.
  auto busy = testnode::ControlServer(loopbackOptions(tcp, "")).start();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp " + tcp + ": address already in use");

  // A client that connects and never sends must not hold the server up.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), first.tcpPort()});
  ASSERT_TRUE(testsupport::waitForPort("127.0.0.1", first.tcpPort()));
  first.stop();
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  // This read blocks until the peer closes or resets the connection, and a byte of data would
  // leave ec unset and fail the check.
  boost::asio::read(idle, boost::asio::buffer(&byte, 1), ec);
  // Closed after the accept (EOF) or still in the backlog when the listener went (reset).
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << "the idle connection outlived stop(): " << ec.message();

  // Binding both addresses straight after stop() shows that it released the listeners before it
  // returned.
  testnode::ControlServer second(loopbackOptions(tcp, ws));
  auto st = second.start();
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
