// The HTTPS Split node against a raw client over real TLS (OpenSSL, the test CA): the
// control POST, the downlink GET and pipelined uplink POSTs, request checks, and the
// acknowledgement faults. Requests are written by hand, proofs computed with the project's
// common HMAC, and the node's own proof is checked against python3-cryptography's vectors.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "common/bytes.h"
#include "common/crypto.h"
#include "raw_client.h"
#include "support/packets.h"
#include "support/test_support.h"
#include "testnode/control_server.h"
#include "testnode/https_proof.h"
#include "zr/control_frame.h"

namespace {

using namespace std::chrono_literals;
using rawclient::Bytes;
using rawclient::ClientSession;

// A reply's type is the request's with the top bit set: 0x01 becomes 0x81 and 0x02 becomes 0x82.
constexpr std::uint8_t kPing = 0x01, kPong = 0x81, kIPv4 = 0x02, kIPv4Reply = 0x82;
// One name serves as SNI, as the name checked in the certificate, as the Host header and as the
// node's httpsHost, so these have to change together.
constexpr const char* kHost = "node.test";
// The exact 46 bytes of a normal acknowledgement. Tests take this many bytes and compare them, so
// one more header would fail them and also shift what is read next.
constexpr std::string_view kAck = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

TEST(HttpsSplitProof, MatchesIndependentVectors) {
  std::ifstream in(testsupport::fixturesDir() / "node_proof_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto vectors = boost::json::parse(text.str()).as_array();
  // Guards against a fixture that parses but is nearly empty, with which the loop would pass
  // without checking anything.
  ASSERT_GE(vectors.size(), 6u);
  for (const auto& v : vectors) {
    const auto& o = v.as_object();
    auto str = [&o](const char* k) { return std::string(o.at(k).as_string()); };
    const auto key = common::hexDecode(str("key"));
    ASSERT_TRUE(key);
    // Timestamp and sequence are passed as text, because the proof is computed over their written
    // form and not over binary numbers.
    EXPECT_EQ(testnode::httpsSplitProof(*key, str("method"), str("path"), str("session"), str("timestamp"),
                                        str("sequence")),
              str("proof"))
        << str("method") << " " << str("sequence");
  }
}

// A TLS connection to the node as a client makes it: the test CA, SNI, ALPN "http/1.1",
// blocking reads with the raw connection's 5-second timeout.
class TlsConn {
 public:
  // Failures are not thrown or reported here. They end up in ok_, which lets a test expect a
  // refused handshake.
  explicit TlsConn(std::uint16_t port) : raw_("127.0.0.1", port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A node that closes TCP without a TLS close_notify is then reported as a normal end of stream
    // and not as a protocol error.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_load_verify_locations(ctx_, (testsupport::certsDir() / "ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN names carry a length byte in front, here 8 for "http/1.1". The size minus one leaves
    // out the literal's closing zero.
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, raw_.fd());
    SSL_set_tlsext_host_name(ssl_, kHost);
    // SNI only tells the node which name is wanted; this call makes the handshake fail when the
    // certificate does not carry that name.
    SSL_set1_host(ssl_, kHost);
    // The connection is tested first, so no handshake is tried on a socket that never connected.
    ok_ = raw_.connected() && SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    // The SSL object goes before the socket, as raw_ is destroyed after this body. SSL_set_fd
    // leaves closing the descriptor to raw_.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // On a blocking socket SSL_write returns after the whole text is written, so a smaller result
  // counts as a failure.
  bool send(std::string_view s) { return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size()); }

  // Reads until n bytes are buffered: false at the end of the stream or after the timeout.
  bool want(std::size_t n) {
    // A read may bring more than was asked for. The surplus stays in buf_ for the next call, which
    // is how several answers in one TLS record are told apart.
    while (buf_.size() < n) {
      char tmp[16384];
      const int r = SSL_read(ssl_, tmp, sizeof tmp);
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        // A TLS close, a TCP reset and an end without any recorded error count as the node
        // closing. A timeout is none of these and leaves eof_ false, and closedByNode() and
        // quietFor() rely on that difference.
        eof_ = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == ECONNRESET) ||
               (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0);
        // SSL_get_error also looks at the thread's error queue, so an old entry could give a later
        // call the wrong reason.
        ERR_clear_error();
        return false;
      }
      buf_.append(tmp, std::size_t(r));
    }
    return true;
  }
  std::optional<std::string> take(std::size_t n) {
    // When too little arrives nothing is consumed, and the partial data stays buffered.
    if (!want(n)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // A response head, up to and with its empty line.
  std::optional<std::string> head() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) return take(end + 4);
      // Asks for just one byte beyond what is buffered, so the wait ends as soon as anything new
      // arrives and the search can run again.
      if (!want(buf_.size() + 1)) return std::nullopt;
    }
  }
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) return take(end + 2);
      if (!want(buf_.size() + 1)) return std::nullopt;
    }
  }
  // True when the node closes the connection before the timeout (data before it skipped).
  bool closedByNode() {
    buf_.clear();
    while (want(buf_.size() + 1)) buf_.clear();
    // The loop also ends on a timeout; eof_ tells whether it was the node that ended it.
    return eof_;
  }
  // True when no data arrives for a while (TLS records without data, such as session
  // tickets, do not count): for answers that must not come.
  bool quietFor(std::chrono::milliseconds d) {
    // Bytes left over from an earlier read are data too, so the line was not quiet.
    if (!buf_.empty()) return false;
    // The wait is given in microseconds with zero seconds, so d must be below one second: 300 ms
    // becomes 300000.
    timeval tv{0, int(d.count()) * 1000};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool got = want(1);
    // Puts the 5-second timeout back, or later reads on this connection would give up too early.
    timeval back{5, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    // Silence means a timeout. A closed connection sends nothing either, but must not pass for a
    // quiet one.
    return !got && !eof_;
  }

 private:
  rawclient::RawConn raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

// The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 204 No Content" gives 204.
int statusOf(const std::string& head) { return std::stoi(head.substr(9, 3)); }

// The downlink body, chunked or not, as a stream of frames.
class Downlink {
 public:
  Downlink(TlsConn& c, bool chunked) : c_(c), chunked_(chunked) {}
  std::optional<Bytes> frame() {
    // A frame is a four-byte length and then that many bytes. The result leaves the length out,
    // which is the form the client session's open() is given.
    auto head = bytes(4);
    if (!head) return std::nullopt;
    return bytes(rawclient::get32(head->data()));
  }

 private:
  // Collects n bytes whatever the chunk borders are: a frame may span several chunks, and one
  // chunk may hold several frames. What remains of a chunk is carried over in left_ to the next
  // call.
  std::optional<Bytes> bytes(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      if (chunked_ && left_ == 0) {
        // The line break that ends a chunk is read just before the next size, not right after the
        // data. Reading it early could block for bytes that a frame already complete does not
        // need. The first chunk has none before it, hence started_.
        if (started_ && c_.take(2) != "\r\n") return std::nullopt;
        auto size = c_.line();
        if (!size) return std::nullopt;
        // The size is hexadecimal and the conversion stops at the line break: "1a" gives 26.
        left_ = std::stoul(*size, nullptr, 16);
        started_ = true;
        if (left_ == 0) return std::nullopt;  // the last chunk: the body ended
      }
      // Never reads past the current chunk, as the next bytes would be its line break and a size
      // line. Without chunking the body is simply the rest of the connection.
      const std::size_t want = chunked_ ? std::min(left_, n - out.size()) : n - out.size();
      auto part = c_.take(want);
      if (!part) return std::nullopt;
      out.insert(out.end(), part->begin(), part->end());
      if (chunked_) left_ -= want;
    }
    return out;
  }

  // Held by reference, so the connection must outlive this reader; its buffer may already hold the
  // start of the body.
  TlsConn& c_;
  bool chunked_;
  std::size_t left_ = 0;
  bool started_ = false;
};

struct Proofs {
  std::string session;  // 8 lower-case hex digits
  std::array<std::uint8_t, 32> key{};
};

// A request head as the client writes it, with its X-Sync headers and proof.
std::string request(const std::string& method, const std::string& path, const Proofs& p, std::uint64_t seq,
                    const Bytes& body = {}, const std::string& host = kHost, const std::string& badProof = "") {
  // The current time is taken once and used in both the signed text and the header. Two readings
  // could differ by a second and spoil the proof.
  const std::string ts = std::to_string(std::time(nullptr));
  // The signed text is the version line, method, path, session, timestamp and sequence, each
  // closed by a newline, the last one too. Host and body are not part of it, so tests can vary
  // them and keep a valid proof.
  const std::string text = "zr-https-split-v1\n" + method + "\n" + path + "\n" + p.session + "\n" + ts + "\n" +
                           std::to_string(seq) + "\n";
  const auto mac = common::hmacSha256(p.key, common::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              text.size()));
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: application/octet-stream\r\n";
  if (method == "POST") {
    r += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // A non-empty badProof replaces the computed value and leaves the other headers correct, so a
  // refusal can be put down to the proof.
  r += "X-Sync-Session: " + p.session + "\r\nX-Sync-Timestamp: " + ts + "\r\nX-Sync-Sequence: " +
       std::to_string(seq) + "\r\nX-Sync-Proof: " + (badProof.empty() ? common::base64URLEncode(mac) : badProof) +
       "\r\nConnection: keep-alive\r\n\r\n";
  r.append(body.begin(), body.end());
  return r;
}

// Goes through the account parser, so a test writes its settings as JSON just as an account file
// would and gets the same defaults.
testnode::DataSession settingsFrom(const std::string& open) {
  auto a = testnode::Accounts::parse(R"({"accounts":[{"token":"t","open":)" + open + "}]}");
  EXPECT_TRUE(a) << a.error().message();
  testnode::DataSession d;
  d.replies = a->list().at(0).open->replies;
  d.faults = a->list().at(0).open->faults;
  d.https = a->list().at(0).open->https;
  d.replyBatches = true;
  return d;
}

class HttpsSplitNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testnode::ControlServer::Options o;
    // The accounts differ in their fault, and tok-https has none. One running node can therefore
    // serve both the normal and the faulty control exchanges.
    o.accounts = *testnode::Accounts::parse(R"({"accounts":[
      {"token":"tok-https","open":{"transport":"https","server_caps":["https_split_v1"]}},
      {"token":"tok-short","open":{"transport":"https"},"fault":{"kind":"https_short_body"}},
      {"token":"tok-mismatch","open":{"transport":"https"},"fault":{"kind":"https_length_mismatch"}},
      {"token":"tok-close","open":{"transport":"https"},"fault":{"kind":"close"}}]})");
    o.tcpListen = "";
    // Both listeners use port 0, so tests can run side by side; the real ports are read after
    // start().
    o.wsListen = "127.0.0.1:0";
    o.certFile = testsupport::certsDir() / "server.pem";
    o.keyFile = testsupport::certsDir() / "server.key";
    o.dataListen = "127.0.0.1:0";
    // Requests must carry this name in their Host header; the tests with an address or another
    // name expect status 400.
    o.httpsHost = kHost;
    server_ = std::make_unique<testnode::ControlServer>(std::move(o));
    auto st = server_->start();
    ASSERT_TRUE(st) << st.error().message();
  }

  // Valid only once start() has succeeded, when the data listener has its port.
  std::uint16_t dataPort() const { return server_->streamNode()->port(); }
  testnode::DataSessions& sessions() { return *server_->dataSessions(); }

  struct Session {
    std::unique_ptr<ClientSession> client;
    Proofs proofs;
  };
  // Registers the session directly with the node, so data tests do not depend on the control
  // exchange. The proofs use the client's own key, and its id as eight lower-case hex digits with
  // leading zeros: 0x1f becomes "0000001f".
  Session session(const std::string& open = "{}") {
    Session s;
    s.client = ClientSession::make(settingsFrom(open));
    EXPECT_TRUE(sessions().addSession(s.client->settings));
    s.proofs.session = fmt::format("{:08x}", s.client->id);
    s.proofs.key = s.client->key;
    return s;
  }
  // The downlink's connection, its GET answered.
  std::unique_ptr<TlsConn> openDownlink(const Session& s, std::string* head = nullptr) {
    auto c = std::make_unique<TlsConn>(dataPort());
    EXPECT_TRUE(c->ok());
    EXPECT_TRUE(c->send(request("GET", "/api/v3/sync/changes", s.proofs, 1)));
    // The head is read before returning, so a caller starts to post only after the node has
    // answered the GET. Whatever came with it stays in the connection's buffer for the Downlink
    // reader.
    auto h = c->head();
    EXPECT_TRUE(h);
    if (head && h) *head = *h;
    return c;
  }
  bool waitFor(const Session& s, const std::function<bool(const testnode::DataCounters&)>& pred) {
    // Waits for a counter to reach a state instead of sleeping; after ten seconds without it the
    // result is false.
    return sessions().waitFor(s.client->id, pred, 10s);
  }
  static Bytes pong(const std::string& payload) {
    Bytes b(1 + payload.size());
    b[0] = kPong;
    std::memcpy(b.data() + 1, payload.data(), payload.size());
    return b;
  }

  std::unique_ptr<testnode::ControlServer> server_;
};

// One control exchange over the HTTPS carrier: the raw answer.
struct ControlPost {
  std::optional<std::string> head;
  std::string body;
  std::string alpn;
};
ControlPost postControl(std::uint16_t port, const std::string& token, const std::string& host = kHost,
                        const std::string& method = "POST") {
  // The token is pasted in without escaping, so it must not contain quotes or backslashes. It is
  // also the key that seals the frame, and the two have to match for a normal answer.
  const std::string json = R"({"protocol_version":2,"action":"open","username":"","secret_key":")" + token +
                           R"(","transport_preference":"https","data_features":["https_uplink_pipeline_v1"],)"
                           R"("client_caps":["node_endpoints_v1","https_split_v1"]})";
  auto plain = zr::encodeAeadRequest(json);
  auto frame = zr::sealAeadFrame(token, zr::kLabelClientToServer, *plain);
  TlsConn c(port);
  ControlPost out;
  // A failed handshake gives the same empty head as a connection closed without an answer; alpn
  // stays empty too.
  if (!c.ok()) return out;
  out.alpn = c.alpn();
  std::string r = method + " /api/v3/sync/requests HTTP/1.1\r\nHost: " + host +
                  "\r\nAccept: application/octet-stream\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(frame->size()) + "\r\nConnection: keep-alive\r\n\r\n";
  r.append(frame->begin(), frame->end());
  c.send(r);
  out.head = c.head();
  if (!out.head) return out;
  const auto at = out.head->find("Content-Length: ");
  // Reads exactly the announced length. If the body ends early it is reported as empty, so a short
  // body fails the size checks instead of looking complete.
  if (at != std::string::npos) out.body = c.take(std::stoul(out.head->substr(at + 16))).value_or("");
  return out;
}

TEST_F(HttpsSplitNodeTest, ControlPostOpensASession) {
  // The control POST goes to the WebSocket listener's port, which serves this path as well; the
  // session's data then uses the other listener.
  const auto post = postControl(server_->wsPort(), "tok-https");
  ASSERT_TRUE(post.head) << "no answer";
  EXPECT_EQ(statusOf(*post.head), 200) << *post.head;
  EXPECT_EQ(post.alpn, "http/1.1");
  ASSERT_GE(post.body.size(), 34u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(post.body.data());
  // The sizes must match exactly, as trailing bytes would still be accepted by a check for a
  // minimum.
  EXPECT_EQ(post.body.size(), 34u + common::loadBigEndian16(b + 32)) << "the body is exactly one frame";
  auto plain = zr::openAeadFrameParts("tok-https", zr::kLabelServerToClient, common::ByteView(b, 32),
                                      common::ByteView(b + 34, post.body.size() - 34));
  ASSERT_TRUE(plain);
  const auto doc = boost::json::parse(*zr::decodeAeadResponse(*plain)).as_object();
  EXPECT_EQ(doc.at("transport").as_string(), "https");
  EXPECT_EQ(doc.at("data_port").as_int64(), dataPort()) << "the TCP data listener serves HTTPS Split";
  EXPECT_EQ(boost::json::serialize(doc.at("data_features")), R"(["https_uplink_pipeline_v1"])");
  // The id comes as hex text, so it is parsed in base 16 before it is looked up in the node's
  // table.
  const std::uint32_t id = std::uint32_t(std::stoul(std::string(doc.at("session_id").as_string()), nullptr, 16));
  EXPECT_TRUE(sessions().hasSession(id)) << "open registered the session";
  ASSERT_EQ(server_->requests().size(), 1u);
  // Both carriers share one port, so the record has to tell which of them brought the request.
  EXPECT_EQ(server_->requests()[0].carrier, "https");
}

TEST_F(HttpsSplitNodeTest, ControlPostAnswersAsTheAccountSays) {
  struct Case {
    const char* token;
    const char* host;
    const char* method;
    int status;        // 0: closed without an answer
    int bodyShape;     // -1: any; otherwise the body's size minus the frame its length field gives
    std::size_t size;  // when non-zero, the body's exact size
  };
  // The column for the body's shape holds the surplus over the frame's own length: with
  // tok-mismatch the length field accounts for one byte less than was sent, hence 1. An unknown
  // token is closed without a word, just like the close fault, so the answer does not give away
  // which tokens exist.
  for (const auto& c : std::vector<Case>{
           {"tok-short", kHost, "POST", 200, -1, 50},
           {"tok-mismatch", kHost, "POST", 200, 1, 0},
           {"tok-close", kHost, "POST", 0, -1, 0},
           {"unknown-token", kHost, "POST", 0, -1, 0},
           {"tok-https", "127.0.0.1", "POST", 400, -1, 0},
           {"tok-https", "other.test", "POST", 400, -1, 0},
           {"tok-https", kHost, "PUT", 405, -1, 0},
       }) {
    SCOPED_TRACE(std::string(c.token) + " " + c.host + " " + c.method);
    const auto post = postControl(server_->wsPort(), c.token, c.host, c.method);
    if (c.status == 0) {
      EXPECT_FALSE(post.head) << "answered: " << post.head.value_or("");
      continue;
    }
    ASSERT_TRUE(post.head);
    EXPECT_EQ(statusOf(*post.head), c.status);
    if (c.size) {
      EXPECT_EQ(post.body.size(), c.size);
    }
    if (c.bodyShape >= 0) {
      ASSERT_GE(post.body.size(), 34u);
      const auto* b = reinterpret_cast<const std::uint8_t*>(post.body.data());
      EXPECT_EQ(int(post.body.size()) - int(34 + common::loadBigEndian16(b + 32)), c.bodyShape);
    }
  }
  // The same fault set while the server runs, and cleared again.
  testnode::Fault f;
  // Uses the account that answers normally, so the 50-byte body can come only from the fault set
  // here, and the longer one afterwards shows that clearing restored it.
  f.kind = testnode::FaultKind::HttpsShortBody;
  server_->setFault("tok-https", f);
  EXPECT_EQ(postControl(server_->wsPort(), "tok-https").body.size(), 50u);
  server_->clearFault("tok-https");
  EXPECT_GT(postControl(server_->wsPort(), "tok-https").body.size(), 50u);
}

TEST_F(HttpsSplitNodeTest, DownlinkCarriesTheAnswersToPipelinedPosts) {
  // The same exchange runs with both ways to frame the endless body: in chunks, or as raw bytes
  // that last until the connection closes.
  for (const char* downlink : {"chunked", "close"}) {
    SCOPED_TRACE(downlink);
    const bool chunked = std::string(downlink) == "chunked";
    auto s = session(std::string(R"({"https":{"downlink":")") + downlink + R"("}})");
    std::string head;
    // Opened before the first POST, because the answers travel on this connection and not in the
    // replies to the POSTs.
    auto down = openDownlink(s, &head);
    EXPECT_EQ(head, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                        (chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + "\r\n");
    Downlink body(*down, chunked);

    TlsConn up(dataPort());
    ASSERT_TRUE(up.ok());
    // Three POSTs written back to back, the second with two records.
    const auto packet = testpackets::udp(std::array<std::uint8_t, 4>{10, 8, 0, 2}.data(),
                                         std::array<std::uint8_t, 4>{198, 51, 100, 7}.data(), 4000, 53,
                                         rawclient::text("dns"));
    // The second POST holds a ping and an IPv4 packet one after the other, so the node has to
    // split the body into records.
    Bytes second = s.client->stream(kPing, rawclient::text("two"));
    const auto echo = s.client->stream(kIPv4, packet);
    second.insert(second.end(), echo.begin(), echo.end());
    std::string all = request("POST", "/api/v3/sync/updates", s.proofs, 1, s.client->stream(kPing, rawclient::text("one")));
    all += request("POST", "/api/v3/sync/updates", s.proofs, 2, second);
    all += request("POST", "/api/v3/sync/updates", s.proofs, 3, s.client->stream(kPing, rawclient::text("three")));
    // The three requests leave in one write, before any acknowledgement is read, which is what
    // makes them pipelined.
    ASSERT_TRUE(up.send(all));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(up.take(kAck.size()), std::string(kAck)) << "acknowledgement " << i;

    std::vector<Bytes> got;
    // Three POSTs bring four answers, since the second one carries two records. They must come in
    // the order in which the records were sent.
    for (int i = 0; i < 4; ++i) {
      auto f = body.frame();
      ASSERT_TRUE(f) << "downlink frame " << i;
      auto plain = s.client->open(*f);
      ASSERT_TRUE(plain);
      got.push_back(*plain);
    }
    EXPECT_EQ(got[0], pong("one"));
    EXPECT_EQ(got[1], pong("two"));
    EXPECT_EQ(got[2].at(0), kIPv4Reply);
    EXPECT_EQ(got[3], pong("three"));
    const auto c = *sessions().counters(s.client->id);
    EXPECT_EQ(c.postsReceived, 3u);
    // The uplink connection is still open here and yet is not counted, so replies have one path to
    // take.
    EXPECT_EQ(c.lanesLive, 1u) << "the downlink is the session's lane";
  }
}

TEST_F(HttpsSplitNodeTest, ANewerDownlinkTakesOver) {
  auto s = session();
  auto first = openDownlink(s);
  auto second = openDownlink(s);
  // Waiting for the first connection to close makes sure the takeover is finished before the POST,
  // so its answer has no choice of path.
  EXPECT_TRUE(first->closedByNode());
  TlsConn up(dataPort());
  ASSERT_TRUE(up.send(request("POST", "/api/v3/sync/updates", s.proofs, 1, s.client->stream(kPing, rawclient::text("x")))));
  EXPECT_EQ(up.take(kAck.size()), std::string(kAck));
  Downlink body(*second, true);
  auto f = body.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(s.client->open(*f), pong("x"));
}

TEST_F(HttpsSplitNodeTest, RefusesBadRequestsAndCloses) {
  auto s = session();
  auto other = session();
  // Hex digits in upper case: an id of digits alone would stay valid when upper-cased.
  Proofs upper = s.proofs;
  upper.session = "ABCDEF01";
  Proofs unknown = s.proofs;
  unknown.session = fmt::format("{:08x}", s.client->id ^ 0x10);
  const Bytes ping = s.client->stream(kPing, rawclient::text("p"));
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool counted;  // in the session's requestsRejected
  };
  for (const auto& c : std::vector<Case>{
           {"a wrong proof", request("POST", "/api/v3/sync/updates", s.proofs, 1, ping, kHost, "AAAA"), 403, true},
           {"a proof of another session's key",
            request("POST", "/api/v3/sync/updates", Proofs{s.proofs.session, other.proofs.key}, 1, ping), 403, true},
           {"a first POST with sequence 2", request("POST", "/api/v3/sync/updates", s.proofs, 2, ping), 403, true},
           {"a GET with sequence 2", request("GET", "/api/v3/sync/changes", s.proofs, 2), 403, true},
           {"an upper-case session id", request("POST", "/api/v3/sync/updates", upper, 1, ping), 400, false},
           {"an unknown session", request("POST", "/api/v3/sync/updates", unknown, 1, ping), 403, false},
           {"a Host that is an address", request("GET", "/api/v3/sync/changes", s.proofs, 1, {}, "127.0.0.1"), 400, false},
           {"no X-Sync headers", "GET /api/v3/sync/changes HTTP/1.1\r\nHost: node.test\r\n\r\n", 400, false},
           {"another path", "GET /api/v3/sync/other HTTP/1.1\r\nHost: node.test\r\n\r\n", 404, false},
           {"a body that is not stream frames",
            request("POST", "/api/v3/sync/updates", s.proofs, 1, Bytes{0, 0, 0, 0}), 400, true},
           {"a frame of another session",
            request("POST", "/api/v3/sync/updates", s.proofs, 1, other.client->stream(kPing, rawclient::text("o"))),
            400, true},
       }) {
    SCOPED_TRACE(c.name);
    const auto before = sessions().counters(s.client->id)->requestsRejected;
    TlsConn conn(dataPort());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.request));
    auto head = conn.head();
    ASSERT_TRUE(head);
    EXPECT_EQ(statusOf(*head), c.status) << *head;
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(conn.closedByNode());
    EXPECT_EQ(sessions().counters(s.client->id)->requestsRejected - before, c.counted ? 1u : 0u);
  }
}

TEST_F(HttpsSplitNodeTest, AcknowledgementFaults) {
  struct Case {
    const char* https;
    std::string answer;  // the exact bytes after the POST; "" = none
    bool closes;
  };
  // The faults concern the acknowledgement alone. The POST itself is handled as usual, and its
  // answer still has to arrive on the downlink.
  for (const auto& c : std::vector<Case>{
           {R"({"silent_acks":true})", "", false},
           {R"({"ack_body":true})", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nx", false},
           {R"({"ack_close":true})", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
       }) {
    // The second pass starts with a normal session and switches the fault on while the node runs,
    // so both ways of setting it must have the same effect.
    for (bool runtime : {false, true}) {
      SCOPED_TRACE(std::string(c.https) + (runtime ? " set while running" : " from the account"));
      auto s = session(runtime ? std::string("{}") : std::string(R"({"https":)") + c.https + "}");
      if (runtime) {
        ASSERT_TRUE(server_->streamNode()->setHttps(s.client->id, settingsFrom(std::string(R"({"https":)") + c.https + "}").https));
      }
      auto down = openDownlink(s);
      Downlink body(*down, true);
      TlsConn up(dataPort());
      ASSERT_TRUE(up.send(request("POST", "/api/v3/sync/updates", s.proofs, 1, s.client->stream(kPing, rawclient::text("a")))));
      // The answer is read before the acknowledgement is judged. It proves that the POST was
      // processed, so silence cannot be mistaken for a request that never arrived.
      auto f = body.frame();
      ASSERT_TRUE(f) << "the POST was not handled";
      EXPECT_EQ(s.client->open(*f), pong("a"));
      if (c.answer.empty()) {
        // The silence is timed from the moment the node has counted the POST, and the counter of
        // acknowledgements confirms it from the node's side.
        ASSERT_TRUE(waitFor(s, [](const auto& k) { return k.postsReceived == 1; }));
        EXPECT_TRUE(up.quietFor(300ms)) << "an acknowledgement came";
        EXPECT_EQ(sessions().counters(s.client->id)->postsAcknowledged, 0u);
      } else {
        EXPECT_EQ(up.take(c.answer.size()), c.answer);
      }
      if (c.closes) {
        EXPECT_TRUE(up.closedByNode());
      }
    }
  }
}

TEST_F(HttpsSplitNodeTest, RecordsThePipeliningDepthAndDelaysAcknowledgements) {
  {
    SCOPED_TRACE("four POSTs while the first acknowledgement is held back");
    // A delay of one minute is far longer than the test runs, so no acknowledgement can be sent
    // while the four POSTs are counted.
    auto s = session(R"({"https":{"ack_delay_ms":60000}})");
    auto down = openDownlink(s);
    TlsConn up(dataPort());
    std::string posts;
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
      posts += request("POST", "/api/v3/sync/updates", s.proofs, seq, s.client->stream(kPing, rawclient::text("d")));
    }
    ASSERT_TRUE(up.send(posts));
    ASSERT_TRUE(waitFor(s, [](const auto& k) { return k.postsReceived == 4; }));
    // With nothing acknowledged, the fourth POST finds three others open, so the highest depth is
    // 4.
    EXPECT_EQ(sessions().counters(s.client->id)->maxUnacknowledged, 4u);
    EXPECT_TRUE(up.quietFor(200ms)) << "acknowledged before its delay";
  }
  {
    SCOPED_TRACE("one POST at a time, each acknowledged after a short delay");
    auto s = session(R"({"https":{"ack_delay_ms":50}})");
    auto down = openDownlink(s);
    TlsConn up(dataPort());
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      ASSERT_TRUE(up.send(request("POST", "/api/v3/sync/updates", s.proofs, seq,
                                  s.client->stream(kPing, rawclient::text("d")))));
      // Reading the acknowledgement before the next POST keeps one request open at a time. The
      // depth recorded below then stays at 1 although three POSTs were made.
      ASSERT_EQ(up.take(kAck.size()), std::string(kAck)) << "POST " << seq;
    }
    EXPECT_EQ(sessions().counters(s.client->id)->maxUnacknowledged, 1u);
  }
}

TEST_F(HttpsSplitNodeTest, ForeignFramesGoDownBeforeEachAnswer) {
  auto s = session(R"({"https":{"foreign":1}})");
  auto down = openDownlink(s);
  Downlink body(*down, true);
  TlsConn up(dataPort());
  ASSERT_TRUE(up.send(request("POST", "/api/v3/sync/updates", s.proofs, 1, s.client->stream(kPing, rawclient::text("f")))));
  // The order of these two reads matters: the foreign frame comes first, so a client that stopped
  // at it would miss its own answer.
  auto foreign = body.frame();
  auto mine = body.frame();
  ASSERT_TRUE(foreign && mine);
  // The session id is in the first four bytes of a frame, readable without the key.
  EXPECT_NE(rawclient::get32(foreign->data()), s.client->id);
  // The client must refuse it and carry on: the next frame still opens with the same session
  // state.
  EXPECT_FALSE(s.client->open(*foreign));
  EXPECT_EQ(s.client->open(*mine), pong("f"));
}

TEST_F(HttpsSplitNodeTest, WithoutACertificateTlsIsRefused) {
  testnode::ControlServer::Options o;
  o.tcpListen = "";
  o.wsListen = "";
  o.dataListen = "127.0.0.1:0";
  testnode::ControlServer plain(std::move(o));
  // A missing certificate does not stop the server from starting; the data listener runs, and it
  // is the TLS handshake that fails.
  ASSERT_TRUE(plain.start());
  TlsConn c(plain.streamNode()->port());
  // The certificate and key options are left unset here, unlike in the fixture, so the client's
  // handshake has nothing to complete with.
  EXPECT_FALSE(c.ok());
}

}  // namespace
