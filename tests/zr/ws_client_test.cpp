// The WebSocket client against servers we did not write: the websockets library, and raw
// frames over Python's ssl (tests/fixtures/ws_test_server.py), over TLS with the test CA.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/text.h"
#include "support/test_support.h"
#include "zr/control_channel.h"
#include "zr/session.h"
#include "zr/session_cipher.h"
#include "zr/stream_carrier.h"
#include "zr/ws_client.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using common::Clock;
using common::Error;
using common::Result;
using common::Status;
using common::Task;
using Conn = std::unique_ptr<zr::WsConn>;
using Lines = std::vector<std::string>;

// Leaves the coroutine with the error of a failed Result or Status.
#define CO_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) co_return std::move(var).error()
#define CO_CHECK(expr)                                             \
  do {                                                             \
    if (auto st_ = (expr); !st_) co_return std::move(st_).error(); \
  } while (0)

std::uint16_t g_port = 0;
testsupport::ChildProcess* g_server = nullptr;

// Byte i of a test payload is i % 251, as the server makes them.
common::Bytes pattern(std::size_t n) {
  common::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

common::Bytes bytesOf(std::string_view s) {
  const auto v = common::asBytes(s);
  return common::Bytes(v.begin(), v.end());
}

std::string text(const common::Bytes& b) { return std::string(b.begin(), b.end()); }

// The first 16 hex digits of the SHA-256, as the server's frame descriptions show it.
std::string shortSha(common::ByteView data) {
  return common::hexEncode(common::sha256(data)).substr(0, 16);
}

// "ErrEOF", "ErrTimeout", "ErrClosed" for the sentinels, otherwise the message.
std::string describe(const Error& e) {
  if (common::Is(e, common::ErrEOF)) return "ErrEOF";
  if (common::Is(e, common::ErrTimeout)) return "ErrTimeout";
  if (common::Is(e, common::ErrClosed)) return "ErrClosed";
  return e.message();
}

Task<Result<Conn>> dial(std::string path, std::string serverName = "node.test",
                        Clock::duration timeout = 5s, std::string dialHost = "127.0.0.1",
                        std::uint16_t port = 0) {
  auto conn = co_await zr::dialWS(std::move(serverName), std::move(dialHost), std::move(path),
                                  timeout, port != 0 ? port : g_port);
  co_return conn;
}

// The error of a dial that is meant to fail.
Task<Error> dialFailure(std::string path, std::string serverName = "node.test",
                        Clock::duration timeout = 5s, std::string dialHost = "127.0.0.1",
                        std::uint16_t port = 0) {
  auto c = co_await dial(std::move(path), std::move(serverName), timeout, std::move(dialHost), port);
  if (!c) co_return std::move(c).error();
  co_await (*c)->close();
  co_return Error("the dial succeeded");
}

// A server report: a 16-bit length and that much text, inside the byte stream.
Task<Result<std::string>> readReport(zr::WsConn& c) {
  std::array<std::uint8_t, 2> head{};
  CO_CHECK(co_await c.readFull(head));
  common::Bytes body(common::loadBigEndian16(head.data()));
  CO_CHECK(co_await c.readFull(body));
  co_return text(body);
}

Task<Result<common::Bytes>> readBytes(zr::WsConn& c, std::size_t n) {
  common::Bytes out(n);
  CO_CHECK(co_await c.readFull(out));
  co_return out;
}

// One read into a buffer of cap bytes.
Task<Result<common::Bytes>> readOnce(zr::WsConn& c, std::size_t cap = 65536) {
  common::Bytes out(cap);
  CO_TRY(n, co_await c.read(out));
  out.resize(*n);
  co_return out;
}

// One read, told as the data's text or the error.
Task<std::string> readOnceText(zr::WsConn& c) {
  auto r = co_await readOnce(c);
  co_return r ? text(*r) : describe(r.error());
}

// One server for the whole binary (ctest runs each test in a process of its own), started
// by the first test that needs it. A server that does not come up fails the test rather
// than skipping it, as a failure in SetUpTestSuite would.
class WsClientTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    if (!g_server) {
      ASSERT_NO_FATAL_FAILURE(startServer());
    }
    ASSERT_TRUE(g_server->running()) << "ws_test_server.py is gone";
  }

 private:
  static void startServer() {
    const auto certs = testsupport::certsDir();
    if (!std::filesystem::exists(certs / "server.pem")) {
      // Running the binary by hand, without ctest's make_test_ca fixture.
      const std::string cmd = (testsupport::fixturesDir() / "make_test_ca.sh").string() + " " +
                              certs.string() + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    testsupport::trustTestCA();
    // On a loaded machine the interpreter alone can take seconds to start.
    std::unique_ptr<testsupport::ChildProcess> server;
    g_port = testsupport::startPortServer(
        server, {OSTRELL_PYTHON, (testsupport::fixturesDir() / "ws_test_server.py").string(), "--certs",
                 certs.string()});
    g_server = server.release();
    ASSERT_NE(g_port, 0) << "ws_test_server.py did not start";
  }
};

// ---- pure helpers ----

TEST(WsAcceptKey, KnownAnswers) {
  struct Case {
    const char* key;
    const char* accept;
  };
  for (const auto& c : std::vector<Case>{
           {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455, 1.3
           {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
           {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
       }) {
    EXPECT_EQ(zr::wsAcceptKey(c.key), c.accept) << c.key;
  }
}

TEST(WsHostFromConfig, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"[2001:db8::1]:443", "2001:db8::1"},
           {"node.example:8443", "node.example"},
           {"node.example", "node.example"},
           {"2001:db8::1", "2001:db8::1"},  // a bare IPv6 literal has no port to drop
           {"::1", "::1"},
           {"[::1]", "::1"},
           {"[::1]:443", "::1"},
           {" host ", "host"},
           {"\thost:443\n", "host"},
           {"127.0.0.1:443", "127.0.0.1"},
           {":443", ":443"},  // a colon at the start is not a port separator
           {"", ""},
           {"[", ""},  // no host at all: dialWS refuses the empty name
           {"[]", ""},
           {"[]:443", ""},
       }) {
    EXPECT_EQ(zr::wsHostFromConfig(c.in), c.want) << '"' << c.in << '"';
  }
}

// ---- handshake ----

Task<Result<std::string>> requestHead() {
  CO_TRY(c, co_await dial("/handshake"));
  auto head = co_await readReport(**c);
  co_await (*c)->close();
  co_return head;
}

TEST_F(WsClientTest, HandshakeSendsTheRequestLines) {
  auto head = testsupport::run<Result<std::string>>(requestHead);
  ASSERT_TRUE(head) << head.error().message();
  Lines lines;
  for (std::size_t pos = 0;;) {
    const auto eol = head->find("\r\n", pos);
    lines.push_back(head->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  ASSERT_EQ(lines.size(), 10u) << *head;
  ASSERT_TRUE(lines[4].starts_with("Sec-WebSocket-Key: ")) << lines[4];
  const std::string key = lines[4].substr(19);
  auto raw = common::base64Decode(key);
  ASSERT_TRUE(raw) << key;
  EXPECT_EQ(raw->size(), 16u);
  EXPECT_EQ(common::base64Encode(*raw), key);  // standard Base64 with padding
  lines[4] = "Sec-WebSocket-Key: <key>";
  EXPECT_EQ(lines, (Lines{"GET /handshake HTTP/1.1", "Host: node.test", "Upgrade: websocket",
                          "Connection: Upgrade", "Sec-WebSocket-Key: <key>",
                          "Sec-WebSocket-Version: 13",
                          "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                          "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
                          "Accept: */*", "", ""}));
}

TEST_F(WsClientTest, EveryHandshakeHasAFreshKey) {
  std::set<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    auto head = testsupport::run<Result<std::string>>(requestHead);
    ASSERT_TRUE(head) << head.error().message();
    const auto at = head->find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos);
    keys.insert(head->substr(at, head->find("\r\n", at) - at));
  }
  EXPECT_EQ(keys.size(), 4u);
}

TEST_F(WsClientTest, UpgradeFailures) {
  struct Case {
    const char* path;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"/status200", "ws upgrade отклонён: 200 OK"},
           {"/status403", "ws upgrade отклонён: 403 Forbidden"},
           {"/no-such-path", "ws upgrade отклонён: 404 Not Found"},
           {"/badaccept", "ws upgrade: неверный Sec-WebSocket-Accept"},
           {"/noaccept", "ws upgrade: неверный Sec-WebSocket-Accept"},
           {"/hangup", "ws upgrade: unexpected EOF"},
           {"/garbage", "ws upgrade: malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
       }) {
    auto err = testsupport::run<Error>([&] { return dialFailure(c.path); });
    EXPECT_EQ(err.message(), c.error) << c.path;
  }
}

TEST_F(WsClientTest, UpgradeResponseTimeout) {
  // The server reads the request and never answers.
  // The timeout leaves the TLS handshake time to finish on a loaded machine.
  auto err = testsupport::run<Error>([] { return dialFailure("/noresponse", "node.test", 4s); });
  EXPECT_TRUE(err.message().starts_with("ws upgrade: ")) << err.message();
  EXPECT_TRUE(common::Is(err, common::ErrTimeout)) << err.message();
}

TEST_F(WsClientTest, DialFailureIsTheConnectError) {
  const testsupport::ClosedPort closedPort;
  const std::uint16_t closed = closedPort.port();
  auto err = testsupport::run<Error>([&] { return dialFailure("/echo", "node.test", 2s, "127.0.0.1", closed); });
  EXPECT_EQ(err.message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
}

// ---- TLS ----

TEST_F(WsClientTest, TlsFailures) {
  struct Case {
    const char* what;
    const char* serverName;
    const char* reason;  // OpenSSL's verification result
  };
  for (const auto& c : std::vector<Case>{
           // The server presents rogue.pem to SNI "localhost": a name it holds, from no
           // trusted CA.
           {"certificate from an untrusted issuer", "localhost", "self-signed certificate"},
           {"server name not in the certificate", "wrong.test", "hostname mismatch"},
           {"IP server name not in the certificate", "127.0.0.9", "IP address mismatch"},
       }) {
    auto err = testsupport::run<Error>([&] { return dialFailure("/echo", c.serverName); });
    EXPECT_EQ(err.message(), std::string("ws tls: handshake: certificate verify failed: ") + c.reason)
        << c.what;
  }
}

Task<Result<bool>> dialCounted(std::string serverName, std::string dialHost, bool toListener,
                                Error& err) {
  // A plain listener shows whether anything was dialled: a connect completes in its backlog.
  asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor,
                                   {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const std::uint16_t port = toListener ? listener.local_endpoint().port() : g_port;
  err = co_await dialFailure("/echo", std::move(serverName), 5s, std::move(dialHost), port);
  asio::ip::tcp::socket accepted(listener.get_executor());
  boost::system::error_code ec;
  listener.accept(accepted, ec);
  co_return !ec;
}

TEST_F(WsClientTest, ServerNamesThatCannotBeCheckedAreRefusedBeforeDialling) {
  // OpenSSL skips the name check for an empty name, and leaves it unset for a name it
  // refuses: the test server's certificate (for node.test and 127.0.0.1, from the trusted
  // test CA) would then pass for any name.
  struct Case {
    std::string serverName;
    const char* dialHost;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"", "127.0.0.1", "ws tls: empty server name"},
           {"  ", "127.0.0.1", "ws tls: empty server name"},
           {zr::wsHostFromConfig("[]"), "127.0.0.1", "ws tls: empty server name"},
           {zr::wsHostFromConfig("["), "", "ws tls: empty server name"},
           {std::string("wrong\0.test", 11), "127.0.0.1", "ws tls: invalid server name \"wrong\\x00.test\""},
       }) {
    const std::string what = "server name " + common::quote(c.serverName);
    for (const bool toListener : {false, true}) {
      Error err;
      auto dialled = testsupport::run<Result<bool>>(
          [&] { return dialCounted(c.serverName, c.dialHost, toListener, err); });
      ASSERT_TRUE(dialled) << what;
      EXPECT_EQ(err.message(), c.error) << what << (toListener ? " (listener)" : " (server)");
      if (toListener) {
        EXPECT_FALSE(*dialled) << what << ": a connection was made";
      }
    }
  }
}

Task<Result<std::string>> echoOnce(std::string serverName, std::string dialHost) {
  CO_TRY(c, co_await dial("/echo", std::move(serverName), 5s, std::move(dialHost)));
  CO_CHECK(co_await (*c)->write(common::asBytes("ping")));
  auto back = co_await readBytes(**c, 4);
  co_await (*c)->close();
  if (!back) co_return std::move(back).error();
  co_return text(*back);
}

TEST_F(WsClientTest, TlsServerNamesThatMatch) {
  // A host name (sent as SNI), an IP literal (checked against the IP entries), and a blank
  // dial host, which dials the server name.
  struct Case {
    const char* serverName;
    const char* dialHost;
  };
  for (const auto& c : std::vector<Case>{
           {"node.test", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", ""}, {"127.0.0.1", "  "}}) {
    auto echoed = testsupport::run<Result<std::string>>([&] { return echoOnce(c.serverName, c.dialHost); });
    ASSERT_TRUE(echoed) << c.serverName << " via '" << c.dialHost << "': " << echoed.error().message();
    EXPECT_EQ(*echoed, "ping");
  }
}

Task<Error> dialSilentListener() {
  // The TCP connect succeeds through the backlog; the ServerHello never comes.
  asio::ip::tcp::acceptor silent(co_await asio::this_coro::executor,
                                 {asio::ip::make_address("127.0.0.1"), 0});
  auto err = co_await dialFailure("/echo", "node.test", 300ms, "127.0.0.1", silent.local_endpoint().port());
  co_return err;
}

TEST_F(WsClientTest, TlsHandshakeTimeout) {
  auto err = testsupport::run<Error>(dialSilentListener);
  EXPECT_TRUE(err.message().starts_with("ws tls: ")) << err.message();
  EXPECT_TRUE(common::Is(err, common::ErrTimeout)) << err.message();
}

// ---- framing, client to server ----

Task<Result<common::Bytes>> echo(std::size_t n) {
  CO_TRY(c, co_await dial("/echo"));
  CO_CHECK(co_await (*c)->write(pattern(n)));
  auto back = co_await readBytes(**c, n);
  co_await (*c)->close();
  co_return back;
}

TEST_F(WsClientTest, EchoThroughTheLibrary) {
  // The library fails the connection on an unmasked frame, so an echo also proves masking.
  for (const std::size_t n : {1, 125, 126, 65535, 65536, 1 << 20}) {
    auto back = testsupport::run<Result<common::Bytes>>([&] { return echo(n); });
    ASSERT_TRUE(back) << n << ": " << back.error().message();
    EXPECT_TRUE(*back == pattern(n)) << n;
  }
}

Task<Result<std::string>> echoThreeMessages() {
  CO_TRY(c, co_await dial("/echo"));
  for (const char* part : {"one ", "two ", "three"}) {
    CO_CHECK(co_await (*c)->write(common::asBytes(part)));
  }
  auto got = co_await readBytes(**c, 13);
  co_await (*c)->close();
  if (!got) co_return std::move(got).error();
  co_return text(*got);
}

TEST_F(WsClientTest, MessagesReadAsOneStream) {
  auto back = testsupport::run<Result<std::string>>(echoThreeMessages);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "one two three");
}

// Writes one message per size to /inspect and returns the server's description of each.
Task<Result<Lines>> inspectFrames(std::vector<std::size_t> sizes) {
  CO_TRY(c, co_await dial("/inspect"));
  Lines out;
  for (const std::size_t n : sizes) {
    CO_CHECK(co_await (*c)->write(pattern(n)));
    CO_TRY(r, co_await readReport(**c));
    out.push_back(*r);
  }
  co_await (*c)->close();
  co_return out;
}

TEST_F(WsClientTest, FramesAsTheServerSeesThem) {
  struct Case {
    std::size_t len;
    int lenfield;  // 7-bit length, 126 (16 bits follow) or 127 (64 bits follow)
  };
  const std::vector<Case> cases{{0, 0},       {1, 1},       {125, 125},    {126, 126},
                                {65535, 126}, {65536, 127}, {1 << 20, 127}};
  std::vector<std::size_t> sizes;
  for (const auto& k : cases) sizes.push_back(k.len);
  auto reports = testsupport::run<Result<Lines>>([&] { return inspectFrames(sizes); });
  ASSERT_TRUE(reports) << reports.error().message();
  ASSERT_EQ(reports->size(), cases.size());
  std::set<std::string> keys;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const std::string want = "op=2 fin=1 rsv=0 masked=1 lenfield=" + std::to_string(k.lenfield) +
                             " len=" + std::to_string(k.len) + " sha=" + shortSha(pattern(k.len)) + " key=";
    const std::string& got = (*reports)[i];
    EXPECT_TRUE(got.starts_with(want)) << "want " << want << "\ngot  " << got;
    EXPECT_EQ(got.size(), want.size() + 8) << got;  // a 4-byte masking key
    keys.insert(got.substr(want.size()));
  }
  // A fresh random masking key per frame: seven frames, seven keys.
  EXPECT_EQ(keys.size(), cases.size());
}

Task<Result<std::string>> closeAndAsk(std::string id) {
  {
    CO_TRY(c, co_await dial("/closecheck/" + id));
    CO_CHECK(co_await (*c)->write(common::asBytes("hi")));
    co_await (*c)->close();
  }
  CO_TRY(r, co_await dial("/result/" + id));
  auto report = co_await readReport(**r);
  co_await (*r)->close();
  co_return report;
}

TEST_F(WsClientTest, CloseSendsACloseFrameThenCloses) {
  const std::string id = std::to_string(Clock::now().time_since_epoch().count());
  auto seen = testsupport::run<Result<std::string>>([&] { return closeAndAsk(id); });
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, "op=2 fin=1 rsv=0 masked=1 lenfield=2 len=2 sha=" + shortSha(common::asBytes("hi")) +
                       "; op=8 fin=1 rsv=0 masked=1 lenfield=0 len=0 sha=" + shortSha(common::ByteView{}) +
                       " payload=; eof");
}

Task<Result<Lines>> useAfterClose() {
  CO_TRY(c, co_await dial("/echo"));
  co_await (*c)->close();
  Lines out;
  out.push_back(co_await readOnceText(**c));
  auto w = co_await (*c)->write(common::asBytes("late"));
  out.push_back(w ? "written" : describe(w.error()));
  co_await (*c)->close();  // a second close is harmless
  co_return out;
}

TEST_F(WsClientTest, ReadAndWriteAfterCloseFail) {
  auto got = testsupport::run<Result<Lines>>(useAfterClose);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Lines{"ErrClosed", "ErrClosed"}));
}

Task<std::string> closeAfter(zr::WsConn& c, Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_await c.close();
  co_return std::string("closed");
}

Task<Result<std::string>> closeDuringRead() {
  CO_TRY(c, co_await dial("/silent"));
  auto [closed, read] = co_await (closeAfter(**c, 100ms) && readOnceText(**c));
  (void)closed;
  co_return read;
}

TEST_F(WsClientTest, CloseEndsAPendingRead) {
  auto got = testsupport::run<Result<std::string>>(closeDuringRead);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ErrClosed");
}

// ---- framing, server to client ----

// Reads a pattern message per size, then (if readAfter) once more.
Task<Result<std::string>> readPatterns(std::string path, std::vector<std::size_t> sizes,
                                       bool readAfter) {
  CO_TRY(c, co_await dial(std::move(path)));
  for (const std::size_t n : sizes) {
    CO_TRY(got, co_await readBytes(**c, n));
    if (*got != pattern(n)) co_return Error("message of " + std::to_string(n) + " bytes differs");
  }
  std::string after;
  if (readAfter) after = co_await readOnceText(**c);
  co_await (*c)->close();
  co_return after;
}

TEST_F(WsClientTest, LengthsFromTheServer) {
  // 16- and 64-bit lengths from the library, then the largest frame allowed from the raw
  // server followed by its close frame.
  auto lib = testsupport::run<Result<std::string>>(
      [] { return readPatterns("/big?sizes=125,126,65535,65536,1048576", {125, 126, 65535, 65536, 1048576}, false); });
  ASSERT_TRUE(lib) << lib.error().message();
  auto largest = testsupport::run<Result<std::string>>([] { return readPatterns("/frame/8388608", {8388608}, true); });
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(*largest, "ErrEOF");
}

TEST_F(WsClientTest, OversizedFrame) {
  for (const std::string n : {"8388609", "4294967296", "18446744073709551615"}) {
    auto got = testsupport::run<Result<std::string>>([&] { return readPatterns("/oversize/" + n, {}, true); });
    ASSERT_TRUE(got) << n << ": " << got.error().message();
    EXPECT_EQ(*got, "ws frame too large: " + n);
  }
}

// Reads until want bytes have come, in reads of at most cap bytes.
Task<Result<std::string>> readAll(std::string path, std::size_t want, std::size_t cap) {
  CO_TRY(c, co_await dial(std::move(path)));
  common::Bytes all;
  while (all.size() < want) {
    CO_TRY(part, co_await readOnce(**c, cap));
    all.insert(all.end(), part->begin(), part->end());
  }
  co_await (*c)->close();
  co_return text(all);
}

TEST_F(WsClientTest, ServerFramesReadAsOneStream) {
  struct Case {
    const char* path;
    std::string want;
    std::size_t cap;  // bytes per read
    const char* why;
  };
  const std::vector<Case> cases{
      {"/fragmented", "The quick brown fox " + std::string(200, 'x') + "|end", 65536,
       "a text message in continuation frames, one empty, then a binary one"},
      {"/maskedserver", text(pattern(300)) + "!", 7, "a masked frame, unmasked across small reads"},
      {"/unknownop", "ok", 65536, "opcodes 3 and 11 and an unsolicited pong are skipped"},
      {"/eager", "eager", 65536, "a frame in the same TLS record as the upgrade response"},
      {"/empty", "after", 65536, "empty data frames of every kind deliver nothing"},
  };
  for (const auto& k : cases) {
    auto got = testsupport::run<Result<std::string>>([&] { return readAll(k.path, k.want.size(), k.cap); });
    ASSERT_TRUE(got) << k.why << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.why;
  }
}

Task<Result<std::string>> readPingMid(std::string path) {
  CO_TRY(c, co_await dial(std::move(path)));
  CO_TRY(data, co_await readBytes(**c, 11));
  auto verdict = co_await readReport(**c);
  co_await (*c)->close();
  if (!verdict) co_return std::move(verdict).error();
  co_return text(*data) + "|" + *verdict;
}

TEST_F(WsClientTest, PingInTheMiddleOfAMessage) {
  // The server sends the rest of the message only after the pong.
  struct Case {
    const char* path;  // the raw server or the library
    std::string payloadHex;
    const char* verdict;
  };
  const std::vector<Case> cases{
      {"/pingmid", "6d69642d70696e67", "pong=ok fin=1 masked=1 len=8"},
      {"/pingmid", "", "pong=ok fin=1 masked=1 len=0"},
      {"/pingmid", common::hexEncode(pattern(125)), "pong=ok fin=1 masked=1 len=125"},
      {"/lib-pingmid", "6d69642d70696e67", "pong=ok"},
      {"/lib-pingmid", "00ff", "pong=ok"},
  };
  for (const auto& k : cases) {
    auto got = testsupport::run<Result<std::string>>(
        [&] { return readPingMid(std::string(k.path) + "?p=" + k.payloadHex); });
    ASSERT_TRUE(got) << k.path << " " << k.payloadHex << ": " << got.error().message();
    EXPECT_EQ(*got, std::string("hello world|") + k.verdict) << k.path << " " << k.payloadHex;
  }
}

Task<Result<std::string>> readPastABadControlFrame(std::string query) {
  CO_TRY(c, co_await dial("/badcontrol?" + query));
  // A client that took the 8 MiB ping would wait for its payload for ever.
  (*c)->setReadDeadline(Clock::now() + 30s);
  auto got = co_await readOnce(**c);
  co_await (*c)->close();
  if (!got) co_return common::Is(got.error(), zr::ErrWSProtocol) ? got.error().message() : "not a protocol error";
  co_return text(*got);
}

TEST_F(WsClientTest, ControlFramesOver125BytesOrInFragmentsAreProtocolErrors) {
  struct Case {
    const char* query;
    const char* want;  // the data read after the frame, or the error
  };
  for (const auto& k : std::vector<Case>{
           {"op=9&len=125&fin=1", "after"},
           {"op=9&len=126&fin=1", "ws protocol error: control frame too large: 126"},
           {"op=10&len=126&fin=1", "ws protocol error: control frame too large: 126"},
           {"op=8&len=126&fin=1", "ws protocol error: control frame too large: 126"},
           {"op=11&len=126&fin=1", "ws protocol error: control frame too large: 126"},
           {"op=9&len=8388608&fin=1", "ws protocol error: control frame too large: 8388608"},
           {"op=9&len=5&fin=0", "ws protocol error: fragmented control frame"},
           {"op=8&len=0&fin=0", "ws protocol error: fragmented control frame"},
       }) {
    auto got = testsupport::run<Result<std::string>>([&] { return readPastABadControlFrame(k.query); });
    ASSERT_TRUE(got) << k.query << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.query;
  }
}

Task<Status> writeMessages(zr::WsConn& c, int count, std::size_t size) {
  const auto msg = pattern(size);
  for (int i = 0; i < count; ++i) {
    if (auto st = co_await c.write(msg); !st) co_return st;
  }
  co_return Status{};
}

Task<Result<std::string>> pingStorm() {
  CO_TRY(c, co_await dial("/pingstorm?n=100&k=20&s=100000"));
  auto [wrote, report] = co_await (writeMessages(**c, 20, 100000) && readReport(**c));
  co_await (*c)->close();
  CO_CHECK(wrote);
  co_return report;
}

TEST_F(WsClientTest, PongsNeverSplitAConcurrentWrite) {
  // The server pings while a second task writes large messages: every frame it reads must
  // be whole, every pong in order.
  auto verdict = testsupport::run<Result<std::string>>(pingStorm);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(*verdict, "pongs=100 messages=20");
}

Task<Result<Lines>> readToTheEnd(std::string path, common::Bytes before) {
  CO_TRY(c, co_await dial(std::move(path)));
  CO_TRY(data, co_await readBytes(**c, before.size()));
  if (*data != before) co_return Error("the data before the close differs");
  Lines out;
  for (int i = 0; i < 3; ++i) out.push_back(co_await readOnceText(**c));
  co_await (*c)->close();
  co_return out;
}

TEST_F(WsClientTest, PeerCloseIsEndOfFile) {
  // Once at end of file, every later read says so again.
  struct Case {
    const char* path;
    common::Bytes before;  // data that precedes the close frame
  };
  for (const auto& k : std::vector<Case>{{"/close", bytesOf("bye")},  // the library, code 1000
                                         {"/frame/5", pattern(5)},    // raw, code 1000
                                         {"/empty", bytesOf("after")}}) {  // raw, empty payload
    auto got = testsupport::run<Result<Lines>>([&] { return readToTheEnd(k.path, k.before); });
    ASSERT_TRUE(got) << k.path << ": " << got.error().message();
    EXPECT_EQ(*got, (Lines{"ErrEOF", "ErrEOF", "ErrEOF"})) << k.path;
  }
}

Task<Result<std::string>> readFullPastTheEnd() {
  CO_TRY(c, co_await dial("/close"));
  common::Bytes buf(10);  // "bye", then the close frame
  auto st = co_await (*c)->readFull(buf);
  co_await (*c)->close();
  co_return st ? std::string("filled") : st.error().message();
}

TEST_F(WsClientTest, ReadFullAcrossTheEndIsUnexpected) {
  auto got = testsupport::run<Result<std::string>>(readFullPastTheEnd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "unexpected EOF");
}

// ---- deadlines ----

Task<Result<Lines>> readsAfterADeadline() {
  CO_TRY(c, co_await dial("/silent"));
  Lines out;
  (*c)->setReadDeadline(Clock::now() + 200ms);
  out.push_back(co_await readOnceText(**c));
  out.push_back(co_await readOnceText(**c));  // the deadline stays passed
  (*c)->setReadDeadline(Clock::now() - 1s);   // one already in the past
  out.push_back(co_await readOnceText(**c));
  co_await (*c)->close();
  co_return out;
}

TEST_F(WsClientTest, ReadDeadlinePasses) {
  auto got = testsupport::run<Result<Lines>>(readsAfterADeadline);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Lines{"ErrTimeout", "ErrTimeout", "ErrTimeout"}));
}

// A gate of the server's: the behaviour holds back until the test opens it, so a test
// never depends on how fast the server or the client runs.
std::string newGate() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++n);
}

Task<Status> openGate(std::string gate) {
  CO_TRY(c, co_await dial("/open/" + gate));
  auto r = co_await readReport(**c);
  co_await (*c)->close();
  if (!r) co_return std::move(r).error();
  if (*r != "open") co_return Error("gate " + gate + ": " + *r);
  co_return Status{};
}

enum class Then { kReadOnce, kRead200, kReadReport };

Task<Result<Lines>> readAcrossADeadline(std::string path, Then then) {
  const std::string gate = newGate();
  CO_TRY(c, co_await dial(path + (path.find('?') == std::string::npos ? "?" : "&") + "gate=" + gate));
  Lines out;
  // The rest only comes once the gate is open: the deadline passes however slow we are.
  (*c)->setReadDeadline(Clock::now() + 250ms);
  out.push_back(co_await readOnceText(**c));
  CO_CHECK(co_await openGate(gate));
  // Later, not cleared: a reader that lost its place would otherwise wait for ever.
  (*c)->setReadDeadline(Clock::now() + 30s);
  if (then == Then::kReadOnce) {
    out.push_back(co_await readOnceText(**c));
  } else if (then == Then::kRead200) {
    auto data = co_await readBytes(**c, 200);
    out.push_back(!data ? describe(data.error()) : *data == pattern(200) ? "pattern" : "other data");
  } else {
    auto r = co_await readReport(**c);
    out.push_back(r ? *r : describe(r.error()));
  }
  co_await (*c)->close();
  co_return out;
}

TEST_F(WsClientTest, ReadsGoOnAfterTheDeadlineIsMoved) {
  // The deadline passes before anything comes, or while a frame is half there (the first
  // part comes in the same TLS record as the upgrade response, the rest after the gate):
  // once it is moved, reading goes on as if nothing had happened.
  struct Case {
    const char* path;
    Then then;
    Lines want;
  };
  for (const auto& k : std::vector<Case>{
           {"/late", Then::kReadOnce, {"ErrTimeout", "late"}},
           {"/slowheader?kind=data", Then::kRead200, {"ErrTimeout", "pattern"}},
           {"/slowheader?kind=ping", Then::kReadReport, {"ErrTimeout", "pong=ok fin=1 masked=1 len=5"}},
       }) {
    auto got = testsupport::run<Result<Lines>>([&] { return readAcrossADeadline(k.path, k.then); });
    ASSERT_TRUE(got) << k.path << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.path;
  }
}

Task<Result<std::string>> readAfterTheDialTimeout() {
  // The dial's timeout covers the dial alone: the read comes once that time has passed
  // (the dial set its deadline before it returned), and the server sends only then.
  constexpr auto kDialTimeout = 3s;
  const std::string gate = newGate();
  CO_TRY(c, co_await dial("/late?gate=" + gate, "node.test", kDialTimeout));
  asio::steady_timer past(co_await asio::this_coro::executor, kDialTimeout);
  co_await past.async_wait(asio::use_awaitable);
  CO_CHECK(co_await openGate(gate));
  auto data = co_await readOnceText(**c);
  co_await (*c)->close();
  co_return data;
}

TEST_F(WsClientTest, DialTimeoutDoesNotOutliveTheDial) {
  auto got = testsupport::run<Result<std::string>>(readAfterTheDialTimeout);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "late");
}

Task<Result<std::string>> writeWithPastDeadline() {
  CO_TRY(c, co_await dial("/echo"));
  (*c)->setWriteDeadline(Clock::now() - 1s);
  auto st = co_await (*c)->write(common::asBytes("x"));
  co_await (*c)->close();
  co_return st ? std::string("written") : describe(st.error());
}

TEST_F(WsClientTest, WriteDeadlineInThePast) {
  auto got = testsupport::run<Result<std::string>>(writeWithPastDeadline);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ErrTimeout");
}

// A write and a read at once against a server that holds back until its gate opens; the
// first of the two to end opens it. The lines say which ended first and how each ended.
struct Race {
  std::string gate;
  Lines order;
};
Task<void> ended(Race& race, const char* what) {
  race.order.push_back(what);
  if (race.order.size() == 1) {
    if (auto st = co_await openGate(race.gate); !st) race.order.push_back("gate: " + st.error().message());
  }
}
Task<std::string> racedWrite(zr::WsConn& c, common::Bytes data, Race& race) {
  auto st = co_await c.write(data);
  co_await ended(race, "write");
  co_return st ? std::string("written") : describe(st.error());
}
Task<std::string> racedRead(zr::WsConn& c, Race& race) {
  auto r = co_await readOnceText(c);
  co_await ended(race, "read");
  co_return r;
}

Task<Result<Lines>> readDeadlineDuringWrite() {
  // The server reads nothing until the gate opens: 16 MiB is more than the socket buffers
  // hold, so the write is still under way when the read deadline passes. It must finish whole.
  Race race{newGate(), {}};
  CO_TRY(c, co_await dial("/slowreader?gate=" + race.gate));
  (*c)->setReadDeadline(Clock::now() + 150ms);
  auto [wrote, read] = co_await (racedWrite(**c, pattern(16u << 20), race) && racedRead(**c, race));
  Lines out = race.order;
  out.push_back(wrote);
  out.push_back(read);
  // Bounded, so that a write broken off fails the test rather than hanging it.
  (*c)->setReadDeadline(Clock::now() + 30s);
  auto report = co_await readReport(**c);
  out.push_back(report ? *report : describe(report.error()));
  co_await (*c)->close();
  co_return out;
}

TEST_F(WsClientTest, ReadDeadlineLeavesAConcurrentWriteAlone) {
  auto got = testsupport::run<Result<Lines>>(readDeadlineDuringWrite);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 5u) << ::testing::PrintToString(*got);
  EXPECT_EQ((*got)[0], "read") << "the write never waited for the server";
  EXPECT_EQ((*got)[2], "written");
  EXPECT_EQ((*got)[3], "ErrTimeout");
  EXPECT_TRUE((*got)[4].starts_with("op=2 fin=1 rsv=0 masked=1 lenfield=127 len=16777216 sha=" +
                                    shortSha(pattern(16u << 20))))
      << (*got)[4];
}

Task<Result<Lines>> writeDeadlineDuringRead() {
  // /late reads nothing and sends "late" only once the gate opens; the 16 MiB write times
  // out first, and the read waiting beside it must still get "late".
  Race race{newGate(), {}};
  CO_TRY(c, co_await dial("/late?gate=" + race.gate));
  (*c)->setWriteDeadline(Clock::now() + 150ms);
  auto [wrote, read] = co_await (racedWrite(**c, pattern(16u << 20), race) && racedRead(**c, race));
  co_await (*c)->close();
  Lines out = race.order;
  out.push_back(wrote);
  out.push_back(read);
  co_return out;
}

TEST_F(WsClientTest, WriteDeadlineLeavesAConcurrentReadAlone) {
  auto got = testsupport::run<Result<Lines>>(writeDeadlineDuringRead);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Lines{"write", "read", "ErrTimeout", "late"}));
}

Task<Result<std::pair<std::string, std::string>>> addresses() {
  CO_TRY(c, co_await dial("/echo"));
  auto addrs = std::pair{(*c)->localAddr(), (*c)->remoteAddr()};
  co_await (*c)->close();
  co_return addrs;
}

TEST_F(WsClientTest, Addresses) {
  auto got = testsupport::run<Result<std::pair<std::string, std::string>>>(addresses);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->first.starts_with("127.0.0.1:")) << got->first;
  EXPECT_EQ(got->second, "127.0.0.1:" + std::to_string(g_port));
}

}  // namespace

// ---- a session's data path over the stream, against a node side written in Python ----

namespace {

// An IPv4 packet of n bytes (header fields the echo does not look at left zero).
common::Bytes ipv4Packet(std::size_t n, std::uint8_t fill) {
  common::Bytes p(n, fill);
  p[0] = 0x45;
  p[2] = std::uint8_t(n >> 8);
  p[3] = std::uint8_t(n);
  return p;
}

TEST_F(WsClientTest, SessionDataPathOverTheStream) {
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, g_port);
  const auto key = common::sha256(common::asBytes("ws-data-session-key"));
  const std::string outcome = testsupport::run<std::string>([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto aead = zr::newSessionAEAD("chacha20-poly1305", key);
    if (!aead) co_return aead.error().message();
    auto session = zr::Session::create(asio::make_strand(ex), 0x5A17DA7A, std::move(*aead));
    session->Transport = "ws";
    auto carrier = co_await zr::openWSData(*session, "node.test", "127.0.0.1");
    if (!carrier) co_return "open: " + carrier.error().message();
    session->setCarrier(std::move(*carrier));
    if (auto st = co_await session->probeDataPath(); !st) co_return "probe: " + st.error().message();
    // A frame far larger than one read of the stream's buffer comes through whole.
    for (const std::size_t size : {20u, 1400u, 65535u}) {
      const common::Bytes p = ipv4Packet(size, std::uint8_t(size));
      const common::ByteView one[] = {p};
      if (auto st = co_await session->SendIPv4Batch(one); !st) co_return "send: " + st.error().message();
      auto f = co_await session->ReadFrame();
      if (!f) co_return fmt::format("read {}: {}", size, f.error().message());
      if (f->type != zr::kFrameIPv4Reply || !std::ranges::equal(f->payload, p)) {
        co_return fmt::format("echo of {} bytes came back as type {:#x}, {} bytes", size, f->type, f->payload.size());
      }
    }
    const auto server = session->ServerIPv4();
    std::string lanes = fmt::format("lanes {}/{} server {}", session->LiveLanes(), session->DataLanes(),
                                    server ? server->to_string() : "none");
    (void)session->Close();
    co_return lanes;
  });
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, zr::kWSPort);
  EXPECT_EQ(outcome, "lanes 1/1 server 127.0.0.1");
}

}  // namespace
