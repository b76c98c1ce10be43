// HTTPS Split: request proofs and heads against known answers from python3-cryptography
// (tests/fixtures/make_split_vectors.py), and the endpoint, the control exchange and the
// data pipe against a scripted HTTP/1.1 server over real TLS (https_split_server.h). The
// pipe's 45-second waits run on a clock the tests move.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <cstdio>
#include <cstdlib>

#include "common/crypto.h"
#include "common/json.h"
#include "https_split_server.h"
#include "support/test_support.h"
#include "zr/control_channel.h"
#include "zr/control_frame.h"
#include "zr/https_split.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"
#include "zr/ws_client.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::Bytes;
using common::Error;
using common::Result;
using common::Status;
using common::Task;
using splittest::Request;
using splittest::Script;
using splittest::Seen;
using splittest::SplitServer;
using PipePtr = std::shared_ptr<zr::httpsSplitPipe>;

// The session id in both shapes the tests need: frames carry it as four big-endian bytes, while
// the control answer and the X-Sync-Session header carry eight lower-case hex digits. The number
// and the text below must change together.
constexpr std::uint32_t kSID = 0x0a0b0c0d;
constexpr const char* kSIDText = "0a0b0c0d";
constexpr const char* kSecret = "split-token-1";

// The bytes run from 0x40 to 0x5f. The control answers, the proof checks and SplitNode all take
// the session key from here, so both ends of a test agree without passing it around.
std::array<std::uint8_t, 32> testKey() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// A data frame as the pipe sees it: header (session id, sequence, label) and filler.
Bytes frameOf(std::size_t size, std::uint32_t seq, const char* label = "C2S", std::uint32_t sid = kSID) {
  // The size must cover the 12-byte header written over the filler. The filler is the low byte of
  // the sequence, so neighbouring frames differ in their bodies too. Nothing is encrypted here:
  // the pipe tests need only a fitting length, session id and label, and only the whole-session
  // test uses real sealing.
  Bytes f(size, static_cast<std::uint8_t>(seq));
  common::storeBigEndian32(f.data(), sid);
  common::storeBigEndian32(f.data() + 4, seq);
  // Three letters and a zero byte fill offsets 8 to 11, which completes the 12-byte header after
  // the session id at 0 and the sequence at 4.
  std::memcpy(f.data() + 8, label, 3);
  f[11] = 0;
  return f;
}

// Stream framing: 4-byte length, then the frame.
Bytes prefixed(const Bytes& frame) {
  // The length counts the frame only, not its own four bytes. A 28-byte frame becomes 00 00 00 1c
  // and then the frame, 32 bytes in all, and it is this larger size that counts against the POST
  // budget and the pending total.
  Bytes out(4);
  common::storeBigEndian32(out.data(), static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// The records of a POST body.
std::vector<Bytes> recordsOf(const Bytes& body) {
  // Walks the body by the length fields: two records of 28-byte frames move the offset from 0 to
  // 32 to 64. One to three bytes left over cannot hold a length, so the loop stops short of the
  // end and the check after it reports them.
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 4 <= body.size()) {
    const std::size_t n = common::loadBigEndian32(&body[at]);
    out.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     body.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  EXPECT_EQ(at, body.size()) << "a POST body is whole records";
  return out;
}

// An answer that openHTTPSplitPipe accepts as it stands, so a test can spoil one field and know
// that this field caused the refusal. The pipeline feature is what raises the number of
// unacknowledged POSTs from 1 to 4.
zr::ControlResponse openResponse(std::uint16_t dataPort, bool pipeline) {
  zr::ControlResponse r;
  r.Status = "ok";
  r.Transport = "https";
  r.ServerCaps = {"node_endpoints_v1", "https_split_v1"};
  r.SessionID = kSIDText;
  r.SessionKey = common::base64Encode(testKey());
  r.DataPort = dataPort;
  r.DataFeatures = {"ipv4_reply_batch_v1"};
  if (pipeline) r.DataFeatures.push_back("https_uplink_pipeline_v1");
  return r;
}

// The name is what the certificate and the Host header are checked against, and the address is
// what gets dialled, so the tests reach the local server without looking node.test up.
zr::httpsSplitEndpoint endpointAt(std::uint16_t port) { return {"node.test", "127.0.0.1", port}; }

// A clock for the pipe's long waits that moves only when the test says so.
class ManualClock final : public zr::SplitClock {
 public:
  // Locked because the pipe reads the time on the loop's thread while the test moves it from its
  // own.
  zr::SplitTime now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  asio::awaitable<void> sleepUntil(zr::SplitTime at) override {
    // Room for one buffered signal matters: advance may fire after the sleeper is registered but
    // before it starts to receive. The signal then waits in the channel instead of being lost.
    auto ch = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    {
      // Comparing the time and registering happen under one lock, so advance cannot slip in
      // between and leave a sleeper behind that is already due. The block ends before the wait
      // below, since advance needs the same lock to wake anyone.
      std::lock_guard lock(mu_);
      // Counted before the check for a deadline already reached, so the total covers every call,
      // also those that return at once.
      ++registered_;
      if (at <= now_) co_return;
      sleepers_.emplace_back(at, ch);
    }
    boost::system::error_code ec;
    co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // A sleeper woken by advance is already off the list. This removal is for a wait that ended
    // another way, such as by cancellation, whose entry would otherwise still be counted as
    // waiting. Expired entries lock to null and so do not match this channel.
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [&](const auto& s) { return s.second.lock() == ch; });
  }
  // Wakes each sleeper whose time has been reached, the exact moment included: with a deadline 45
  // s ahead, steps of 30 s and 14 s leave it asleep and one more second wakes it. An entry whose
  // coroutine is gone no longer locks and is just dropped.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->first <= now_) {
        if (auto ch = it->second.lock()) ch->try_send(boost::system::error_code{});
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sleeps begun so far, and those still waiting.
  std::pair<int, std::size_t> sleeps() {
    std::lock_guard lock(mu_);
    return {registered_, sleepers_.size()};
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Guards the time, the count and the sleeper list, which the loop's thread and the test's thread
  // both use.
  std::mutex mu_;
  // Unrelated to the real steady clock, so a deadline for this clock has to be computed from its
  // own now().
  zr::SplitTime now_ = zr::SplitTime(std::chrono::hours(1000));
  int registered_ = 0;
  // The sleeping coroutine owns its channel: one that its loop destroys takes the channel
  // along while the loop's services still exist.
  std::vector<std::pair<zr::SplitTime, std::weak_ptr<Signal>>> sleepers_;
};

// Named coroutines rather than coroutine lambdas with captures, which GCC 12 miscompiles.

// Queues the frames one after the other; the first failure ends it.
Task<Status> writeAll(PipePtr pipe, std::shared_ptr<const std::vector<Bytes>> frames) {
  // The loop holds references into the shared vector across suspensions, so the coroutine owns a
  // share of it. A write ends when the pipe has admitted the frame, not when the node has
  // acknowledged it, which lets a test queue many frames while acknowledgements are held.
  for (const auto& f : *frames) {
    auto st = co_await pipe->writeEncrypted(f, zr::kHTTPSplitWait);
    if (!st) co_return st;
  }
  co_return Status{};
}

// The frame is taken by value and so lives in this coroutine until the write ends, however long
// the write waits for room.
Task<Status> writeOne(PipePtr pipe, Bytes frame) {
  auto st = co_await pipe->writeEncrypted(frame, zr::kHTTPSplitWait);
  co_return st;
}

// "connected", or why not.
Task<std::string> dialText(zr::httpsSplitEndpoint ep, int port) {
  // The limit is 10 s of real time. The port is passed apart from the endpoint because a test
  // learns the server's port only once the server runs, and some cases dial a wrong one on
  // purpose.
  auto conn = co_await ep.dial(std::chrono::steady_clock::now() + 10s, port);
  co_return conn ? std::string("connected") : conn.error().message();
}

// The code under test runs on an io_context of its own thread; the test thread starts
// tasks there and waits for their results.
class Loop {
 public:
  // The guard counts as outstanding work. Without it io_.run() would return as soon as the loop
  // had nothing to do, and tasks started later would never run.
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    // The order matters: once the thread is joined no handler runs any more, so the closures can
    // be released from this thread while io_ still exists.
    guard_.reset();
    io_.stop();
    thread_.join();
    // A closure may hold the last handle of a pipe, whose close posts to the loop.
    kept_.clear();
  }
  // make's closure is kept until the loop ends, so an awaitable it made may refer to what
  // it holds.
  template <typename T>
  std::future<T> start(std::function<Task<T>()> make) {
    // The closure is called here, on the caller's thread, and only the body of the coroutine runs
    // on the loop. So a closure may capture the caller's parameters by reference, provided it just
    // hands them to a coroutine that takes them by value.
    auto kept = std::make_shared<std::function<Task<T>()>>(std::move(make));
    {
      std::lock_guard lock(mu_);
      kept_.push_back(kept);
    }
    // An exception thrown in the task is stored in the future and comes out of get() on the test's
    // thread.
    return asio::co_spawn(io_, (*kept)(), asio::use_future);
  }
  template <typename T>
  T run(std::function<Task<T>()> make) {
    // Blocks until the task ends, so it must not be called from the loop's own thread: that thread
    // would wait for work only it can do.
    return start<T>(std::move(make)).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  std::mutex mu_;
  // Type-erased, so closures of different result types share one list. It is declared before io_,
  // so plain member destruction would release it after io_ was gone. That is why the destructor
  // clears it by hand.
  std::vector<std::shared_ptr<void>> kept_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Declared last because the thread enters io_.run() as soon as it is constructed, and by then
  // io_ and the guard must exist.
  std::thread thread_;
};

// Waits until pred holds (15 s at most); the pipe offers no notification, so this
// looks at its counters again and again.
bool eventually(const std::function<bool()>& pred) {
  // Measured on the real clock, also in tests that give the pipe a ManualClock. The predicate runs
  // on the calling thread, so it should look only at things meant to be read from there, such as
  // snapshots.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

template <typename T>
bool ready(std::future<T>& f) {
  // A wait of zero only polls: the result stays in the future for a later get().
  return f.wait_for(0s) == std::future_status::ready;
}

// A write's result, or a failure of the test when it has not ended after 15 s: a test that
// fails must end, not wait on the pipe until the test timeout.
Status settle(std::future<Status>& f) {
  // Returning early here does not block: a future made by use_future, unlike one from std::async,
  // does not wait in its destructor.
  if (f.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not end within 15 s";
    return Error("the write did not end");
  }
  return f.get();
}

std::string describe(const Error& e) {
  // The message alone does not show whether an error still counts as a timeout for callers who
  // test for it, so the kind is put in front and compared along with the text.
  if (common::Is(e, common::ErrTimeout)) return "ErrTimeout: " + e.message();
  return e.message();
}

// The fixture prepares the test certificates and holds the helpers that pair a Loop with a
// SplitServer. Helpers named start... return a future and leave the test free to act while the
// write waits; write and read block until the outcome is known.
class HTTPSplit : public ::testing::Test {
 protected:
  // The script makes the certificates only when server.pem is missing, so later tests reuse them.
  // If it fails, the assertion ends SetUp and googletest skips the test body.
  void SetUp() override {
    const auto certs = testsupport::certsDir();
    if (!std::filesystem::exists(certs / "server.pem")) {
      const std::string cmd = (testsupport::fixturesDir() / "make_test_ca.sh").string() + " " +
                              certs.string() + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    testsupport::trustTestCA();
    // No clock source: the server clock stays at the local clock and syncing costs nothing.
    zr::setClockSources({});
  }

  // Opens a pipe to server with the test key and session id.
  Result<PipePtr> openPipe(Loop& loop, const SplitServer& server, bool pipeline,
                           zr::SplitClock* clock = nullptr, std::size_t failBytes = zr::kHTTPSplitPendingFail) {
    const auto port = server.port();
    // The closure copies the port and options and uses no reference to the server. The 20 s for
    // opening are real time even when the pipe is given a manual clock, so a stuck handshake still
    // ends.
    return loop.run<Result<PipePtr>>([port, pipeline, clock, failBytes, ex = loop.executor()]() {
      zr::HTTPSplitPipeOptions o;
      o.executor = ex;
      // A plain pointer: the pipe does not own the clock. Tests therefore declare the ManualClock
      // before the Loop, so that the loop and its coroutines are gone before the clock is.
      o.clock = clock;
      o.pendingFailBytes = failBytes;
      return zr::openHTTPSplitPipe(std::chrono::steady_clock::now() + 20s, endpointAt(port),
                                   openResponse(port, pipeline), o);
    });
  }

  static Status write(Loop& loop, const PipePtr& pipe, Bytes frame) {
    auto f = startWrite(loop, pipe, std::move(frame));
    return settle(f);
  }
  static std::future<Status> startWrite(Loop& loop, const PipePtr& pipe, Bytes frame) {
    // Capturing the parameters by reference is enough, because start calls the closure before it
    // returns and writeOne then holds its own handle and frame.
    return loop.start<Status>([&pipe, &frame] { return writeOne(pipe, std::move(frame)); });
  }
  static std::future<Status> startWriteAll(Loop& loop, const PipePtr& pipe, const std::vector<Bytes>& frames) {
    // The frames are copied into shared storage because writing goes on after this function has
    // returned and the caller's vector may be gone.
    auto all = std::make_shared<const std::vector<Bytes>>(frames);
    return loop.start<Status>([&pipe, &all] { return writeAll(pipe, all); });
  }
  static Result<Bytes> read(Loop& loop, const PipePtr& pipe) {
    return loop.run<Result<Bytes>>([&pipe]() { return pipe->ReadEncrypted(); });
  }
  // Depth 1, acknowledgements held: a small frame goes out alone in POST 1, then four
  // records of 262144 bytes and one of 104 fill pending to 1048712 bytes.
  static bool fillPending(Loop& loop, const PipePtr& pipe, SplitServer& server) {
    // The first frame must be out in POST 1 before the others are queued. With depth 1 the writer
    // then waits for its acknowledgement, so everything after it stays queued and the sum is
    // exact: 32 + 4 × 262144 + 104 = 1048712.
    if (!write(loop, pipe, frameOf(28, 1))) return false;
    if (!server.waitFor([](const Seen& s) { return s.posts == 1; })) return false;
    for (std::uint32_t i = 2; i <= 5; ++i) {
      if (!write(loop, pipe, frameOf(262140, i))) return false;
    }
    // This small record makes the sums work. Without its 104 bytes, acknowledging POST 1 would
    // leave 1048576, and another 262144 would land exactly on the 1.25 MiB limit of 1310720 and be
    // let in.
    if (!write(loop, pipe, frameOf(100, 6))) return false;
    return pipe->snapshot().pending == 1048712u;
  }
  // Then a fifth large record must wait, and still must after POST 1 (32 bytes) is
  // acknowledged. Returns that write once it waits.
  static std::future<Status> fillUntilASenderWaits(Loop& loop, const PipePtr& pipe, SplitServer& server) {
    EXPECT_TRUE(fillPending(loop, pipe, server));
    // 1048712 + 262144 = 1310856, which is 136 bytes over the limit of 1310720, so this write has
    // to wait.
    auto blocked = startWrite(loop, pipe, frameOf(262140, 7));
    // The caller may release acknowledgements or move the clock only once the sender is really
    // waiting; otherwise its time limit would start from a clock that had already moved.
    EXPECT_TRUE(eventually([&] { return pipe->snapshot().waitingSenders == 1; }));
    return blocked;
  }

  // The pipe's failure, once it has one.
  static std::string failure(const PipePtr& pipe) {
    // The failure is recorded on the loop's thread some time after its cause, so it is polled for.
    // A pipe that stays healthy gives a text no case expects, and the comparison then shows what
    // went wrong.
    if (!eventually([&] { return pipe->snapshot().failed; })) return "the pipe did not fail";
    return describe(pipe->terminalError());
  }
};

// ---- proofs and request heads --------------------------------------------------------

const json::object& vectors() {
  // Parsed once, on first use, and kept until the program ends, so the returned reference stays
  // valid. If loading throws, the static remains uninitialised: the test fails with that message
  // and the next caller tries again.
  static const json::value doc = [] {
    std::ifstream in(testsupport::fixturesDir() / "split_vectors.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::parseJSON(text.str());
    if (!parsed) throw std::runtime_error("split_vectors.json: " + parsed.error().message());
    return std::move(parsed).value();
  }();
  return doc.as_object();
}

// Throws when the key is absent or not a string, so a damaged vector file fails the test instead
// of comparing empty values.
std::string str(const json::object& o, std::string_view k) { return std::string(o.at(k).as_string()); }

TEST(HTTPSplitProof, MatchesIndependentVectorsAndChangesWithEveryInput) {
  // The set holds each distinct proof once. If two vectors gave the same proof it would end up
  // smaller than the list, so a vector repeated in the fixture file fails the last check as well.
  std::set<std::string> proofs;
  for (const auto& v : vectors().at("proofs").as_array()) {
    const auto& o = v.as_object();
    const auto key = common::hexDecode(str(o, "key")).value();
    // The sequence is stored as text and read with stoull, so the upper half of the unsigned
    // 64-bit range survives; the other numbers are read as signed 64-bit values.
    const auto got = zr::httpsSplitProof(key, str(o, "method"), str(o, "path"),
                                         static_cast<std::uint32_t>(o.at("session_id").to_number<std::int64_t>()),
                                         o.at("timestamp").to_number<std::int64_t>(),
                                         std::stoull(str(o, "sequence")));
    EXPECT_EQ(got, str(o, "proof")) << str(o, "why");
    proofs.insert(got);
  }
  EXPECT_EQ(proofs.size(), vectors().at("proofs").as_array().size()) << "each input changes the proof";
}

TEST(HTTPSplitRequest, HeadsMatchIndependentVectors) {
  for (const auto& v : vectors().at("heads").as_array()) {
    const auto& o = v.as_object();
    // A null key in the vectors means an unsigned head, as the control POST uses. The empty
    // optional then becomes a null pointer in the call below.
    std::optional<zr::HTTPSplitAuth> auth;
    if (!o.at("key").is_null()) {
      const auto key = common::hexDecode(str(o, "key")).value();
      auth.emplace();
      std::copy(key.begin(), key.end(), auth->key.begin());
      auth->sessionID = static_cast<std::uint32_t>(o.at("session_id").to_number<std::int64_t>());
      auth->timestamp = o.at("timestamp").to_number<std::int64_t>();
      auth->sequence = std::stoull(str(o, "sequence"));
    }
    const auto got = zr::httpsSplitRequest(str(o, "method"), str(o, "path"), str(o, "host"),
                                           o.at("body_length").to_number<std::size_t>(),
                                           auth ? &*auth : nullptr);
    EXPECT_EQ(got, str(o, "head")) << str(o, "why");
  }
}

// ---- endpoint ---------------------------------------------------------------------------

TEST(HTTPSplitEndpoint, ValidHosts) {
  // The cases pin the length limit from both sides, 253 accepted and 254 refused. Full IP
  // addresses are refused, but "1.2.3" is not a full IPv4 address and passes as a name.
  struct Case { std::string host; bool want; };
  for (const auto& c : std::vector<Case>{
           {"node.test", true},
           {"Node-7.Example.NET", true},
           {"1.2.3", true},
           {std::string(253, 'a'), true},
           {std::string(254, 'a'), false},
           {"", false},
           {"127.0.0.1", false},
           {"::1", false},
           {"node_7.test", false},
           {"node.test:443", false},
           {"узел.test", false},
       }) {
    EXPECT_EQ(zr::validHTTPSplitHost(c.host), c.want) << c.host;
  }
}

TEST(HTTPSplitEndpoint, PinsIPv4FromDialAddrOrTheName) {
  // The expected text is either host, address and port or the error. The second case shows what is
  // cleaned up: spaces are trimmed, the port inside the host gives way to the port argument, 9000
  // rather than 8443, and the IPv4-mapped address is reduced to plain IPv4. The .invalid domain is
  // reserved and never resolves.
  struct Case { std::string host, dialAddr; int port; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"node.test", "10.1.2.3", 443, "node.test 10.1.2.3 443"},
           {" node.test:8443 ", " ::ffff:10.1.2.3 ", 9000, "node.test 10.1.2.3 9000"},
           {"localhost", "", 443, "localhost 127.0.0.1 443"},
           {"127.0.0.1", "", 443, "HTTPS Split requires a node TLS hostname"},
           {"[::1]:443", "", 443, "HTTPS Split requires a node TLS hostname"},
           {"", "10.1.2.3", 443, "HTTPS Split requires a node TLS hostname"},
           {"node.test", "10.1.2.3", 0, "HTTPS Split invalid port 0"},
           {"node.test", "10.1.2.3", 65536, "HTTPS Split invalid port 65536"},
           {"node.test", "2001:db8::1", 443, "HTTPS Split requires a pinned IPv4 dial address"},
           {"node.test", "10.1.2.3:443", 443, "HTTPS Split requires a pinned IPv4 dial address"},
           {"node.test", "other.test", 443, "HTTPS Split requires a pinned IPv4 dial address"},
           {"node.test", "10.1.2", 443, "HTTPS Split requires a pinned IPv4 dial address"},
           {"no-such-node.invalid", "", 443, "lookup no-such-node.invalid: no such host"},
       }) {
    zr::Config cfg;
    cfg.Host = c.host;
    cfg.DialAddr = c.dialAddr;
    auto ep = testsupport::run<Result<zr::httpsSplitEndpoint>>(
        [&] { return zr::resolveHTTPSplitEndpoint(std::chrono::steady_clock::now() + 10s, c.port, cfg); });
    const std::string got = ep ? ep->host + " " + ep->pinnedIP + " " + std::to_string(ep->port) : ep.error().message();
    EXPECT_EQ(got, c.want) << c.host << " / " << c.dialAddr;
  }
}

#ifdef __linux__
// Resolves and dials as the control carrier would: "connected", or why not.
Task<std::string> resolveAndDialText(std::string host) {
  // DialAddr stays empty, so the address has to come from the system resolver and thus from the
  // hosts file the parent put in place.
  zr::Config cfg;
  cfg.Host = std::move(host);
  auto ep = co_await zr::resolveHTTPSplitEndpoint(std::chrono::steady_clock::now() + 10s, 443, cfg);
  if (!ep) co_return ep.error().message();
  auto text = co_await dialText(*ep, 443);
  co_return text;
}

// The child side of NamesFromAHostsFile: started with OSTRELL_SPLIT_HOSTS_CHILD set inside
// private namespaces, it resolves and dials each name given and prints what came of it.
const bool g_hostsChild = [] {
  // This runs while the program's globals are being initialised, before main. In an ordinary run
  // the variable is absent, the result is false and the tests go on as usual.
  const char* names = std::getenv("OSTRELL_SPLIT_HOSTS_CHILD");
  if (!names) return false;
  std::istringstream in(names);
  for (std::string host; in >> host;) {
    // One line is printed for each name, in the order given; the parent compares the whole output,
    // so nothing else may be printed here.
    const auto text = common::runSync<std::string>([&] { return resolveAndDialText(host); });
    std::printf("%s\n", text.c_str());
  }
  // _Exit does not flush stdio, so without this the lines could be lost in the pipe to the parent.
  // Leaving here also keeps the child from reaching main and running the tests again.
  std::fflush(stdout);
  std::_Exit(0);
}();

// Names the system resolver answers from a hosts file of ours, in private mount and
// network namespaces: one with only an IPv6 address, and one that another VPN's fake DNS
// would give (the dial then fails and the failure is explained).
TEST(HTTPSplitEndpoint, NamesFromAHostsFile) {
  const auto dir = testsupport::makeTempDir("ostrell-split-hosts");
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 v6only.test\n198.18.0.5 fake.test\n";
  // Resolved here because inside the shell command /proc/self/exe would name the shell and not
  // this program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The private mount namespace keeps the bind mount off the machine's own /etc/hosts, and the
  // empty network namespace makes the dial fail at once as unreachable. Creating them needs the
  // matching privilege. Since stderr is merged into the output, a refusal by unshare appears in
  // the failed comparison.
  const std::string cmd = "unshare -m -n sh -c 'mount --bind " + (dir / "hosts").string() +
                          " /etc/hosts && OSTRELL_SPLIT_HOSTS_CHILD=\"v6only.test fake.test\" " + self.string() +
                          "' 2>&1";
  std::string got;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) got += buf;
    ::pclose(f);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got,
            "HTTPS Split node \"v6only.test\" has no IPv4 address\n"
            "имя ноды fake.test разрешилось в 198.18.0.5 — поддельный адрес другого VPN с перехватом DNS "
            "(fakedns). Исключите хосты zr из перехвата DNS и маршрутов другого VPN (в xray/sing-box — из "
            "fakedns и правил маршрутизации) (исходная ошибка: dial tcp4 198.18.0.5:443: connect: network "
            "is unreachable)\n");
}
#endif

TEST_F(HTTPSplit, DialChecksPinningTLSAndALPN) {
  struct Case { std::string why; Script script; zr::httpsSplitEndpoint ep; int port; std::string want; };
  // An empty ALPN setting makes the server decline to select a protocol, which the client accepts
  // just like http/1.1. Only a different choice, here h2, ends the handshake.
  Script plain, noALPN, h2, rogue;
  noALPN.alpn = "";
  h2.alpn = "h2";
  rogue.cert = "rogue";
  testsupport::ClosedPort closed("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  const std::string refused =
      "dial tcp4 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused";
  for (auto& c : std::vector<Case>{
           {"http/1.1 chosen", plain, {"node.test", "127.0.0.1", 0}, 0, "connected"},
           {"no ALPN chosen", noALPN, {"node.test", "127.0.0.1", 0}, 0, "connected"},
           // OpenSSL itself refuses a protocol it did not offer.
           {"h2 chosen", h2, {"node.test", "127.0.0.1", 0}, 0, "HTTPS Split TLS: handshake: bad extension (SSL routines)"},
           {"untrusted certificate", rogue, {"localhost", "127.0.0.1", 0}, 0,
            "HTTPS Split TLS: handshake: certificate verify failed: self-signed certificate"},
           {"certificate for another name", plain, {"other.test", "127.0.0.1", 0}, 0,
            "HTTPS Split TLS: handshake: certificate verify failed: hostname mismatch"},
           {"IPv6 pinned", plain, {"node.test", "::1", 0}, 0, "HTTPS Split endpoint is not pinned to IPv4"},
           {"nothing pinned", plain, {"node.test", "", 0}, 0, "HTTPS Split endpoint is not pinned to IPv4"},
           {"IP as host", plain, {"127.0.0.1", "127.0.0.1", 0}, 0, "HTTPS Split endpoint is not pinned to IPv4"},
           {"port 0", plain, {"node.test", "127.0.0.1", 0}, -1, "HTTPS Split endpoint is not pinned to IPv4"},
           {"refused", plain, {"node.test", "127.0.0.1", 0}, closed.port(), refused},
       }) {
    SplitServer server(c.script);
    // The server's port is unknown when the table is written, so 0 in a case stands for that port
    // and -1 stands for a real port 0. Any other value is dialled as it is, as in the refused
    // case.
    const int port = c.port == 0 ? server.port() : c.port == -1 ? 0 : c.port;
    auto got = testsupport::run<std::string>([&] { return dialText(c.ep, port); });
    EXPECT_EQ(got, c.want) << c.why;
  }
}

// ---- control exchange -----------------------------------------------------------------

// A sealed control response carrying json (and extra bytes after it).
Bytes sealedResponse(const std::string& json, const char* secret = kSecret, std::size_t trailing = 0) {
  // The plaintext is a two-byte big-endian JSON length, the JSON and then optional filler. The
  // length tells the reader where the JSON stops, so nine bytes of filler do not disturb it.
  Bytes plain(2);
  common::storeBigEndian16(plain.data(), static_cast<std::uint16_t>(json.size()));
  plain.insert(plain.end(), json.begin(), json.end());
  plain.resize(plain.size() + trailing, 0x55);
  return zr::sealAeadFrame(secret, zr::kLabelServerToClient, plain).value();
}

std::string http(std::string_view statusLine, const Bytes& body, std::string_view extra = "") {
  return fmt::format("{}\r\nContent-Length: {}\r\n{}\r\n", statusLine, body.size(), extra) +
         std::string(body.begin(), body.end());
}

std::string chunkedHTTP(const Bytes& body) {
  // The body needs at least two bytes: with one, the first half would be empty and its size line
  // "0" would end the body there. An odd size puts the extra byte in the second chunk, so 101
  // bytes go out as 50 and 51, written 32 and 33 in hex.
  const std::size_t half = body.size() / 2;
  return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", half) +
         std::string(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(half)) +
         fmt::format("\r\n{:x}\r\n", body.size() - half) +
         std::string(body.begin() + static_cast<std::ptrdiff_t>(half), body.end()) + "\r\n0\r\n\r\n";
}

TEST_F(HTTPSplit, ControlExchangeChecksTheAnswer) {
  const std::string okJSON = R"({"status":"ok","session_id":"0a0b0c0d","transport":"https"})";
  const Bytes good = sealedResponse(okJSON);
  // The two copies break the length field in opposite ways: one has a byte the field does not
  // count, the other keeps its bytes while the field at offsets 32 and 33 is overwritten. Both
  // must be refused for the mismatch.
  Bytes longer = good;
  longer.push_back(0);
  Bytes shortLength = good;  // the length field says 16
  common::storeBigEndian16(&shortLength[32], 16);
  Bytes tooShortPlain(2, 0);
  struct Case { std::string why; std::string response; std::string want; };
  // The reader stops at 65571 bytes, so the 70000-byte answer is reported with that same size. The
  // wrong-version case shows that a 200 alone is not enough: the status line must also be of the
  // accepted HTTP version.
  for (const auto& c : std::vector<Case>{
           {"sealed answer", http("HTTP/1.1 200 OK", good), "ok 0a0b0c0d https"},
           {"chunked body", chunkedHTTP(good), "ok 0a0b0c0d https"},
           {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(good.begin(), good.end()),
            "ok 0a0b0c0d https"},
           {"trailing plaintext", http("HTTP/1.1 200 OK", sealedResponse(okJSON, kSecret, 9)), "ok 0a0b0c0d https"},
           {"50 bytes", http("HTTP/1.1 200 OK", Bytes(50, 1)), "HTTPS Split control frame size 50"},
           {"65571 bytes", http("HTTP/1.1 200 OK", Bytes(65571, 1)), "HTTPS Split control frame size 65571"},
           {"70000 bytes", http("HTTP/1.1 200 OK", Bytes(70000, 1)), "HTTPS Split control frame size 65571"},
           {"one byte more than the length", http("HTTP/1.1 200 OK", longer), "HTTPS Split control frame length mismatch"},
           {"length field 16", http("HTTP/1.1 200 OK", shortLength), "HTTPS Split control frame length mismatch"},
           {"rejected", http("HTTP/1.1 403 Forbidden", Bytes{}), "HTTPS Split control rejected: 403 Forbidden"},
           {"HTTP/2.0", http("HTTP/2.0 200 OK", good), "HTTPS Split control rejected: 200 OK"},
           {"another token", http("HTTP/1.1 200 OK", sealedResponse(okJSON, "other-token")),
            "cipher: message authentication failed"},
           {"plaintext too short",
            http("HTTP/1.1 200 OK", zr::sealAeadFrame(kSecret, zr::kLabelServerToClient, Bytes(1, 0)).value()),
            "aead response too short"},
           {"JSON length beyond the plaintext",
            http("HTTP/1.1 200 OK", zr::sealAeadFrame(kSecret, zr::kLabelServerToClient, Bytes{0, 9, '{', '}'}).value()),
            "aead response truncated"},
           {"no answer", "", "unexpected EOF"},
       }) {
    Script script;
    // The server takes an empty string as an order to close without answering, which gives the
    // last case its unexpected EOF.
    const std::string resp = c.response;
    script.control = [resp](const Request&) { return resp; };
    SplitServer server(script);
    zr::ControlRequest req;
    req.ProtocolVersion = 2;
    req.Action = "open";
    req.SecretKey = kSecret;
    auto got = testsupport::run<Result<zr::ControlResponse>>([&] {
      return zr::httpsSplitControlAt(std::chrono::steady_clock::now() + 10s, endpointAt(server.port()), kSecret, req);
    });
    const std::string text = got ? got->Status + " " + got->SessionID + " " + got->Transport : got.error().message();
    EXPECT_EQ(text, c.want) << c.why;

    // The request: a POST of one sealed control frame, without X-Sync headers.
    const auto seen = server.seen();
    // Exactly one request, also after a refused answer: the exchange is not repeated.
    ASSERT_EQ(seen.requests.size(), 1u) << c.why;
    const Request& r = seen.requests[0];
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /api/v3/sync/requests HTTP/1.1");
    EXPECT_EQ(r.field("Host"), "node.test");
    EXPECT_EQ(r.field("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.field("X-Sync-Proof"), "");
    ASSERT_GE(r.body.size(), zr::kControlHeaderSize);
    // The frame splits at fixed places: 32 bytes in front, a two-byte length that is skipped here,
    // and from 34 on the sealed part. Opening it with the client-to-server label shows that the
    // client sealed it for the right direction.
    auto plain = zr::openAeadFrameParts(kSecret, zr::kLabelClientToServer, common::ByteView(r.body).first(32),
                                        common::ByteView(r.body).subspan(34));
    ASSERT_TRUE(plain) << plain.error().message();
    // Inside the plaintext the JSON length stands at offset 24 and the JSON starts at 26.
    const std::string jsonText(plain->begin() + 26, plain->begin() + 26 + common::loadBigEndian16(&(*plain)[24]));
    EXPECT_NE(jsonText.find(R"("action":"open")"), std::string::npos) << jsonText;
  }
}

TEST_F(HTTPSplit, ControlGoesToTheTLSControlPortOfTheHost) {
  Script script;
  script.control = [](const Request&) {
    return http("HTTP/1.1 200 OK", sealedResponse(R"({"status":"ok","transport":"https"})"));
  };
  SplitServer server(script);
  // The override applies beyond this call, so it is put back right after the exchange and before
  // the first assertion. A failing ASSERT returns from the test and would leave later tests with
  // this server's port.
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, server.port());
  zr::Config cfg;
  // Port 999 must be ignored: the exchange goes to the TLS control port set above, and the
  // endpoint that comes back holds the bare name.
  cfg.Host = "node.test:999";
  cfg.DialAddr = "127.0.0.1";
  cfg.Secret = kSecret;
  auto got = testsupport::run<Result<zr::HTTPSplitControlResult>>(
      [&] { return zr::httpsSplitControl(std::chrono::steady_clock::now() + 10s, cfg, zr::ControlRequest{}); });
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, zr::kWSPort);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->response.Status, "ok");
  EXPECT_EQ(got->endpoint.host, "node.test");
  EXPECT_EQ(got->endpoint.pinnedIP, "127.0.0.1");
  EXPECT_EQ(got->endpoint.port, server.port());
}

// ---- opening the pipe -----------------------------------------------------------------

TEST_F(HTTPSplit, OpenChecksTheAnswerAndTheDownlink) {
  Script rejecting;
  rejecting.downHead = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  Script ok;
  // Each change edits one field of an otherwise good answer. The cases show where the comparison
  // is strict and where it is not: the transport and the session id must match in case, while the
  // capability may differ in case and have spaces around it.
  struct Case { std::string why; Script script; std::function<void(zr::ControlResponse&)> change; std::string want; };
  const auto none = [](zr::ControlResponse&) {};
  for (const auto& c : std::vector<Case>{
           {"transport in capitals", ok, [](auto& r) { r.Transport = "HTTPS"; }, "HTTPS Split control selected \"HTTPS\""},
           {"another transport", ok, [](auto& r) { r.Transport = "tcp"; }, "HTTPS Split control selected \"tcp\""},
           {"capability missing", ok, [](auto& r) { r.ServerCaps = {"node_endpoints_v1"}; },
            "HTTPS Split capability was not echoed by the node"},
           {"capability in other case", ok, [](auto& r) { r.ServerCaps = {" HTTPS_SPLIT_V1 "}; }, "open"},
           {"session id in capitals", ok, [](auto& r) { r.SessionID = "0A0B0C0D"; }, "HTTPS Split invalid session ID"},
           {"session id of 7 digits", ok, [](auto& r) { r.SessionID = "a0b0c0d"; }, "HTTPS Split invalid session ID"},
           {"session id of 9 digits", ok, [](auto& r) { r.SessionID = "00a0b0c0d"; }, "HTTPS Split invalid session ID"},
           {"session id not hex", ok, [](auto& r) { r.SessionID = "0a0b0c0g"; }, "HTTPS Split invalid session ID"},
           {"key of 31 bytes", ok, [](auto& r) { r.SessionKey = common::base64Encode(Bytes(31, 1)); },
            "HTTPS Split invalid session key"},
           {"key not Base64", ok, [](auto& r) { r.SessionKey = "not base64!"; }, "HTTPS Split invalid session key"},
           {"data port 0", ok, [](auto& r) { r.DataPort = 0; }, "HTTPS Split invalid data port"},
           {"data port 65536", ok, [](auto& r) { r.DataPort = 65536; }, "HTTPS Split invalid data port"},
           {"downlink refused", rejecting, none, "HTTPS Split downlink rejected: 403 Forbidden"},
           {"all good", ok, none, "open"},
       }) {
    SplitServer server(c.script);
    Loop loop;
    auto resp = openResponse(server.port(), false);
    c.change(resp);
    auto pipe = loop.run<Result<PipePtr>>([&]() {
      return zr::openHTTPSplitPipe(std::chrono::steady_clock::now() + 20s, endpointAt(server.port()), resp);
    });
    EXPECT_EQ(pipe ? std::string("open") : pipe.error().message(), c.want) << c.why;
    if (pipe) {
      EXPECT_EQ((*pipe)->serverIPv4(), asio::ip::make_address_v4("127.0.0.1"));
      (void)(*pipe)->close();
      // The pipe's tasks end on the loop some time after close has been called, so their count is
      // polled and not read once.
      EXPECT_TRUE(eventually([&] { return (*pipe)->snapshot().tasks == 0; })) << c.why;
    }
  }
}

// ---- the uplink ----------------------------------------------------------------------

TEST_F(HTTPSplit, PipelineDepthOnTheWire) {
  // Ten records of 102404 bytes: every one admitted at once, two to a POST (a third would
  // pass the 262144-byte budget), and the node acknowledges nothing until told.
  for (const bool pipeline : {false, true}) {
    const int depth = pipeline ? 4 : 1;
    Script script;
    script.holdAcks = true;
    SplitServer server(script);
    Loop loop;
    auto pipe = openPipe(loop, server, pipeline);
    ASSERT_TRUE(pipe) << pipe.error().message();
    EXPECT_EQ((*pipe)->depth(), depth);
    std::vector<Bytes> frames;
    // As records these are 102404 bytes, so two make 204808 and a third would bring a POST to
    // 307212, over 262144. Ten records therefore need five POSTs. Their sum, 1024040, stays under
    // the 1.25 MiB admission limit, so no sender waits although nothing is acknowledged.
    for (std::uint32_t i = 1; i <= 10; ++i) frames.push_back(frameOf(102400, i));
    auto sent = startWriteAll(loop, *pipe, frames).get();
    ASSERT_TRUE(sent) << sent.error().message();

    // The writer waits for an acknowledgement, and the node has everything it wrote.
    const auto settled = [&] {
      // Comparing the pipe's own POST count with the server's rules out a request still on its
      // way. Only then does the number seen by the server show the depth and not just a moment in
      // between.
      const auto s = (*pipe)->snapshot();
      return s.writerWaitingForAck && server.seen().posts == static_cast<int>(s.posts);
    };
    ASSERT_TRUE(eventually(settled)) << "depth " << depth;
    EXPECT_EQ(server.seen().posts, depth) << "POSTs before the first acknowledgement";
    EXPECT_EQ((*pipe)->snapshot().inFlight, depth);

    server.releaseAcks(1);
    // One acknowledgement frees one place, so exactly one more POST may arrive: the second at
    // depth 1, the fifth and last at depth 4.
    ASSERT_TRUE(server.waitFor([&](const Seen& s) { return s.posts == depth + 1; })) << "depth " << depth;
    server.releaseAcks(100);
    ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 0; })) << "depth " << depth;

    const auto seen = server.seen();
    // The server updates this maximum at each arrival, before it acknowledges, so an excess that
    // lasted only a moment would show here too.
    EXPECT_EQ(seen.maxUnacked, depth);
    EXPECT_EQ(seen.posts, 5);
    std::vector<Bytes> got;
    for (const auto& r : seen.posted()) {
      const auto records = recordsOf(r.body);
      EXPECT_LE(records.size(), 2u);
      got.insert(got.end(), records.begin(), records.end());
    }
    EXPECT_EQ(got, frames) << "records arrive whole and in order";
    EXPECT_FALSE((*pipe)->snapshot().failed) << describe((*pipe)->terminalError());
  }
}

TEST_F(HTTPSplit, PostsAreSignedNumberedAndHoldAtMost128Records) {
  Script script;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, true);
  ASSERT_TRUE(pipe) << pipe.error().message();
  std::vector<Bytes> frames;
  // The sizes run from 28 to 77 bytes, so all 300 records stay far below the byte budget of one
  // POST. The limit of 128 records is then what cuts them into 128, 128 and 44.
  for (std::uint32_t i = 1; i <= 300; ++i) frames.push_back(frameOf(28 + i % 50, i));
  // All queued before the writer first runs (one thread; no send waits).
  auto sent = startWriteAll(loop, *pipe, frames).get();
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.acks == 3; }));
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 0; }));

  const auto seen = server.seen();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto key = testKey();
  // The proof is recomputed from the timestamp the request itself carries, so only the 60-second
  // tolerance depends on the clock. Comparing the whole head then catches an extra, missing or
  // reordered header line.
  const auto checkSigned = [&](const Request& r, std::uint64_t sequence) {
    EXPECT_EQ(r.field("Host"), "node.test");
    EXPECT_EQ(r.field("X-Sync-Session"), kSIDText);
    EXPECT_EQ(r.field("X-Sync-Sequence"), std::to_string(sequence));
    const auto ts = std::stoll(r.field("X-Sync-Timestamp"));
    EXPECT_LE(std::abs(ts - now), 60);
    EXPECT_EQ(r.field("X-Sync-Proof"), zr::httpsSplitProof(key, r.method, r.path, kSID, ts, sequence));
    const zr::HTTPSplitAuth auth{key, kSID, ts, sequence};
    EXPECT_EQ(r.head, zr::httpsSplitRequest(r.method, r.path, "node.test", r.body.size(), &auth));
  };
  ASSERT_FALSE(seen.requests.empty());
  EXPECT_EQ(seen.requests[0].method, "GET");
  // The GET has sequence 1 and the POSTs start at 1 again: each direction is numbered on its own.
  checkSigned(seen.requests[0], 1);
  const auto posts = seen.posted();
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> counts;
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    checkSigned(posts[i], i + 1);
    EXPECT_NE(posts[i].conn, seen.requests[0].conn) << "the uplink has a connection of its own";
    const auto records = recordsOf(posts[i].body);
    counts.push_back(records.size());
    got.insert(got.end(), records.begin(), records.end());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_EQ(got, frames);
}

TEST_F(HTTPSplit, UplinkTakesOnlyFramesSealedForThisSession) {
  Script script;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // The smallest valid frame is 28 bytes, the 12-byte header plus a 16-byte authentication tag
  // around no payload. The upper limit applies to the record: 262140 bytes plus the four of the
  // length give exactly 262144.
  struct Case { std::string why; Bytes frame; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"27 bytes", frameOf(27, 1), false},
           {"28 bytes", frameOf(28, 2), true},
           {"record of 262144 bytes", frameOf(262140, 3), true},
           {"record of 262145 bytes", frameOf(262141, 4), false},
           {"another session", frameOf(100, 5, "C2S", kSID + 1), false},
           {"node's label", frameOf(100, 6, "S2C"), false},
       }) {
    auto st = write(loop, *pipe, c.frame);
    EXPECT_EQ(st ? std::string("ok") : st.error().message(), c.ok ? "ok" : "HTTPS Split invalid encrypted uplink packet")
        << c.why;
  }
  // The two good records cannot share a POST, as 32 + 262144 bytes exceed its budget, so two
  // acknowledgements show that both went out and that none of the refused frames did.
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.acks == 2; }));
  EXPECT_FALSE((*pipe)->snapshot().failed) << "a bad frame fails only itself";
}

TEST_F(HTTPSplit, FullQueueGivesRoomAsTheWriterTakesRecords) {
  // 1025 small frames in one go: the queue holds 1024, so the last waits until the writer
  // has taken records into a POST, while no acknowledgement comes.
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  std::vector<Bytes> frames;
  // These are 32 bytes each as records, 32800 in all, far below the limit on pending bytes, so
  // only the number of queued records can hold the last one up.
  for (std::uint32_t i = 1; i <= 1025; ++i) frames.push_back(frameOf(28, i));
  auto queued = startWriteAll(loop, *pipe, frames);
  ASSERT_EQ(queued.wait_for(1min), std::future_status::ready);
  auto st = queued.get();
  EXPECT_TRUE(st) << st.error().message();
  // With no acknowledgement sent, the room for the last frame can only have come from the writer
  // taking records off the queue. The clock stood still as well, so no time limit played a part.
  EXPECT_EQ(server.seen().acks, 0);

  // Every record arrives, once and in order.
  server.releaseAcks(100);
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 0; }));
  std::vector<Bytes> got;
  for (const auto& r : server.seen().posted()) {
    const auto records = recordsOf(r.body);
    got.insert(got.end(), records.begin(), records.end());
  }
  EXPECT_EQ(got, frames);
}

TEST_F(HTTPSplit, AcknowledgementMustBeABodiless204) {
  struct Case { std::string why; std::string ack; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"plain 204", "HTTP/1.1 204 No Content\r\n\r\n", ""},
           {"204 with length 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
           {"204 with a 1-byte body", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nX",
            "HTTPS Split POST rejected: 204 No Content"},
           {"204 with Connection: close", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
            "HTTPS Split POST rejected: 204 No Content"},
           {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
            "HTTPS Split POST rejected: 204 No Content"},
           {"HTTP/1.0 204", "HTTP/1.0 204 No Content\r\n\r\n", "HTTPS Split POST rejected: 204 No Content"},
           {"HTTP/2.0 204", "HTTP/2.0 204 No Content\r\n\r\n", "HTTPS Split POST rejected: 204 No Content"},
           {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTPS Split POST rejected: 200 OK"},
           {"not HTTP", "garbage\r\n\r\n", "HTTPS Split POST uncertain: malformed HTTP response \"garbage\""},
           {"stray byte after a 204", "HTTP/1.1 204 No Content\r\n\r\nX",
            "HTTPS Split POST uncertain: malformed HTTP version \"XHTTP/1.1\""},
       }) {
    Script script;
    // The closure below keeps its own copy, as it runs on the server's thread.
    const std::string ack = c.ack;
    // The second POST is answered as usual: a stray byte shows in the answer after it.
    script.ack = [ack](int n) { return n == 1 ? ack : std::string("HTTP/1.1 204 No Content\r\n\r\n"); };
    SplitServer server(script);
    Loop loop;
    auto pipe = openPipe(loop, server, false);
    ASSERT_TRUE(pipe) << pipe.error().message();
    ASSERT_TRUE(write(loop, *pipe, frameOf(100, 1)));
    // This shows that the server has queued its answer, not that the pipe has read it, so what the
    // pipe made of it is checked further down.
    ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.acks == 1; })) << c.why;
    // The second POST goes out only after the first was taken as acknowledged.
    auto second = write(loop, *pipe, frameOf(100, 2));
    // The result of the second write is left unchecked because both outcomes are possible: the
    // frame may be admitted before a bad answer has been read, or refused after it.
    if (c.want.empty()) {
      ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.acks == 2; })) << c.why;
      ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 0; })) << c.why;
      EXPECT_FALSE((*pipe)->snapshot().failed) << c.why << ": " << describe((*pipe)->terminalError());
      continue;
    }
    ASSERT_EQ(failure(*pipe), c.want) << c.why;
    // Failing closed both connections and ended the three tasks.
    ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.closed == 2; })) << c.why;
    ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().tasks == 0; })) << c.why;
    auto after = write(loop, *pipe, frameOf(100, 3));
    // A failed pipe stays failed: a later write returns the error that ended it, not a general
    // one.
    EXPECT_EQ(after ? std::string("ok") : after.error().message(), c.want) << c.why;
  }
}

TEST_F(HTTPSplit, SenderWaitsUntilAcknowledgementsMakeRoom) {
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto blocked = fillUntilASenderWaits(loop, *pipe, server);

  // POST 1 (32 bytes) is acknowledged and POST 2 written: not room enough yet.
  server.releaseAcks(1);
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.posts == 2; }));
  // 1048712 less the 32 bytes of POST 1 is 1048680. Adding the waiting 262144 gives 1310824, still
  // 104 over the limit of 1310720, so the sender must go on waiting.
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 1048680; }));
  EXPECT_FALSE(ready(blocked));
  EXPECT_EQ((*pipe)->snapshot().waitingSenders, 1);

  // POST 2 (262144) acknowledged: the record fits.
  server.releaseAcks(1);
  // With POST 2 gone, 1048680 - 262144 = 786536 bytes are pending, and the waiting record brings
  // them back to 1048680, well within the limit.
  auto st = settle(blocked);
  EXPECT_TRUE(st) << st.error().message();
  server.releaseAcks(100);
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().pending == 0; }));
  EXPECT_FALSE((*pipe)->snapshot().failed);
}

TEST_F(HTTPSplit, SenderFailsThePipeWhenNoRoomComesInTime) {
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto blocked = fillUntilASenderWaits(loop, *pipe, server);

  // 30 s on, POST 1 is acknowledged (its own 45-second read deadline is met); the sender's
  // limit still counts from its first wait.
  clock.advance(30s);
  server.releaseAcks(1);
  // With depth 1, POST 2 shows that the pipe has read the first acknowledgement. The clock may
  // move on only after that: the read deadline of POST 1 also falls at 45 s and could otherwise
  // fail the pipe first, with another error.
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.posts == 2; }));
  // At 44 s the sender has one second left, while POST 2, begun at 30 s, has until 75 s. The next
  // second can therefore only end the sender's wait.
  clock.advance(14s);
  EXPECT_FALSE(ready(blocked));
  clock.advance(1s);
  auto st = settle(blocked);
  EXPECT_EQ(st ? std::string("ok") : st.error().message(), "HTTPS Split uplink queue exceeded");
  EXPECT_EQ(failure(*pipe), "HTTPS Split uplink queue exceeded");
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.closed == 2; }));
}

TEST_F(HTTPSplit, CancellingAWaitingSenderLeavesThePipe) {
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_TRUE(fillPending(loop, *pipe, server));
  asio::cancellation_signal cancel;
  // Held by the test, as the write is started directly and not through writeOne, which would keep
  // the frame itself.
  auto f = std::make_shared<Bytes>(frameOf(262140, 7));
  // Started without the Loop helper because the cancellation slot has to be bound to the
  // completion token of this very task.
  auto blocked = asio::co_spawn(loop.executor(), (*pipe)->writeEncrypted(*f, zr::kHTTPSplitWait),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().waitingSenders == 1; }));
  // Emitted on the loop's thread: a cancellation signal is not thread-safe, and the waiting write
  // it touches belongs to that thread.
  asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto st = settle(blocked);
  EXPECT_EQ(st ? std::string("ok") : st.error().message(), "context canceled");
  // Giving up a wait concerns only that sender: the pipe stays usable and the count of waiting
  // senders goes back to zero.
  EXPECT_FALSE((*pipe)->snapshot().failed);
  EXPECT_EQ((*pipe)->snapshot().waitingSenders, 0);
}

TEST_F(HTTPSplit, PendingAboveTheFailLimitFailsAtOnce) {
  // Admission keeps pending at 1.25 MiB, below the 4 MiB limit; a lower limit shows that a
  // sender finding pending above it fails the pipe without waiting (the clock never moves).
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock, 1000);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // The limit is compared with what is pending before the new record is added. The first two
  // records bring it to 604 and then 1208; the second is let in because it finds 604. The third
  // finds 1208, above 1000, and fails the pipe although it is small itself.
  ASSERT_TRUE(write(loop, *pipe, frameOf(600, 1)));
  ASSERT_TRUE(write(loop, *pipe, frameOf(600, 2)));
  auto st = write(loop, *pipe, frameOf(28, 3));
  EXPECT_EQ(st ? std::string("ok") : st.error().message(), "HTTPS Split uplink queue exceeded");
  EXPECT_EQ(failure(*pipe), "HTTPS Split uplink queue exceeded");
}

TEST_F(HTTPSplit, UnansweredPostFailsAfterTheReadDeadline) {
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, true, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_TRUE(write(loop, *pipe, frameOf(100, 1)));
  // The write's deadline came and went; the acknowledgement's is the one waiting.
  ASSERT_TRUE(eventually([&] {
    // Moving the clock before the read deadline was taken would count the 45 seconds from the
    // later time, and the 44 + 1 seconds below would not reach it.
    const auto [begun, waiting] = clock.sleeps();
    return begun == 2 && waiting == 1;
  }));
  clock.advance(44s);
  EXPECT_FALSE((*pipe)->snapshot().failed);
  clock.advance(1s);
  const auto got = failure(*pipe);
  // The text in between holds the client's port, which the system picks anew each time, so only
  // the start and the end are compared.
  EXPECT_TRUE(got.starts_with("ErrTimeout: HTTPS Split POST uncertain: read tcp 127.0.0.1:")) << got;
  EXPECT_TRUE(got.ends_with(": i/o timeout")) << got;
}

// ---- the downlink ---------------------------------------------------------------------

TEST_F(HTTPSplit, DownlinkFramesComeOutInOrder) {
  for (const bool chunked : {true, false}) {
    Script script;
    script.chunkedDown = chunked;
    if (!chunked) script.downHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    SplitServer server(script);
    Loop loop;
    auto pipe = openPipe(loop, server, false);
    ASSERT_TRUE(pipe) << pipe.error().message();
    // The sizes run from the smallest frame to the largest allowed, 2097152 bytes.
    std::vector<Bytes> frames{frameOf(28, 1, "S2C"), frameOf(1500, 2, "S2C"), frameOf(70000, 3, "S2C"),
                              frameOf(2097152, 4, "S2C")};
    // Two frames in one piece, the third cut in two, the largest allowed alone.
    Bytes both = prefixed(frames[0]);
    const Bytes second = prefixed(frames[1]);
    both.insert(both.end(), second.begin(), second.end());
    server.pushDown(both);
    const Bytes third = prefixed(frames[2]);
    // Ten bytes are the four of the length and six of the frame's header, so the pipe must put
    // both a frame and its header together from two pieces, here two chunks when the body is
    // chunked.
    server.pushDown(Bytes(third.begin(), third.begin() + 10));
    server.pushDown(Bytes(third.begin() + 10, third.end()));
    server.pushDown(prefixed(frames[3]));
    for (const auto& want : frames) {
      auto got = read(loop, *pipe);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want) << "chunked " << chunked;
    }
    EXPECT_FALSE((*pipe)->snapshot().failed);
  }
}

TEST_F(HTTPSplit, DownlinkFailures) {
  // Only the length is sent, one more than the largest frame allowed. The pipe must refuse on the
  // length alone, without waiting for a body that does not come.
  Bytes tooLong(4);
  common::storeBigEndian32(tooLong.data(), 2097153);
  // An empty push under chunked sending becomes "0", CR LF, CR LF, which is the last chunk and so
  // a regular end of the body. With close set, the connection is dropped after the pushes.
  struct Case { std::string why; bool chunked; std::vector<Bytes> pushes; bool close; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"another session", true, {prefixed(frameOf(100, 1, "S2C", kSID + 1))}, false,
            "HTTPS Split downlink frame belongs to another session"},
           {"client's label", true, {prefixed(frameOf(100, 1, "C2S"))}, false,
            "HTTPS Split downlink frame belongs to another session"},
           {"27 bytes", true, {prefixed(frameOf(27, 1, "S2C"))}, false,
            "HTTPS Split downlink frame belongs to another session"},
           {"length 0", true, {Bytes(4, 0)}, false, "HTTPS Split downlink: invalid data frame size 0"},
           {"length 2097153", true, {tooLong}, false, "HTTPS Split downlink: invalid data frame size 2097153"},
           {"body ends", true, {Bytes{}}, false, "HTTPS Split downlink: EOF"},
           {"closed between frames", false, {}, true, "HTTPS Split downlink: EOF"},
           {"closed inside a frame", false, {Bytes{0, 0, 0, 40, 1, 2}}, true, "HTTPS Split downlink: unexpected EOF"},
           {"closed inside a chunk", true, {}, true, "HTTPS Split downlink: unexpected EOF"},
           {"chunk without its CR LF", false, {Bytes{'4', '\r', '\n', 0, 0, 0, 28, 'X', 'X'}}, false,
            "HTTPS Split downlink: malformed chunked encoding"},
           {"chunk size not hex", false, {Bytes{'x', '\r', '\n'}}, false,
            "HTTPS Split downlink: malformed chunked encoding"},
       }) {
    Script script;
    script.chunkedDown = c.chunked;
    if (!c.chunked) script.downHead = "HTTP/1.1 200 OK\r\n\r\n";
    // Chunks written by hand: the bytes go out as they are under a chunked head.
    if (c.why.starts_with("chunk ")) {
      // The name of the case decides this: a name that starts with "chunk " gets a chunked head
      // while the server adds no chunk framing of its own. Renaming such a case changes what it
      // tests.
      script.downHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    }
    // A chunk announced and never finished.
    if (c.chunked && c.close) script.downHead += "10\r\nabc";
    // The unfinished chunk added above announces 10 in hex, 16 bytes, and holds three. That is not
    // even a whole frame length, and when the connection closes the pipe must report an unexpected
    // end and not a regular one.
    SplitServer server(script);
    Loop loop;
    auto pipe = openPipe(loop, server, false);
    ASSERT_TRUE(pipe) << pipe.error().message();
    // A good frame first, so the failure is the pipe's and not the open's.
    if (!(c.chunked && c.close)) {
      // Left out for the unfinished chunk, where these bytes would be taken as the rest of that
      // chunk.
      Bytes good = prefixed(frameOf(28, 1, "S2C"));
      if (c.why.starts_with("chunk ")) {
        // The good frame is a record of 32 bytes, so its hand-made framing is "20" and CR LF in
        // front and CR LF behind.
        const std::string size = fmt::format("{:x}\r\n", good.size());
        good.insert(good.begin(), size.begin(), size.end());
        good.insert(good.end(), {'\r', '\n'});
      }
      server.pushDown(good);
      auto first = read(loop, *pipe);
      ASSERT_TRUE(first) << c.why << ": " << first.error().message();
    }
    for (const auto& p : c.pushes) server.pushDown(p);
    if (c.close) server.closeDown();
    EXPECT_EQ(failure(*pipe), c.want) << c.why;
    // Reads after the failure return the same error the pipe recorded.
    auto got = read(loop, *pipe);
    EXPECT_EQ(got ? std::string("a frame") : got.error().message(), c.want) << c.why;
  }
}

TEST_F(HTTPSplit, ReadDeadline) {
  Script script;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // Read deadlines are real steady-clock times here, as this pipe gets no manual clock. A default
  // time point, used further down, removes the deadline.
  const auto past = [] { return std::chrono::steady_clock::now() - 1s; };
  const auto text = [](const Result<Bytes>& r) {
    // The sequence at offset 4 is enough to tell the frames apart.
    return r ? "frame " + std::to_string(common::loadBigEndian32(r->data() + 4)) : describe(r.error());
  };

  // Nothing queued and the deadline passed: a timeout at once.
  (*pipe)->setReadDeadline(past());
  EXPECT_EQ(text(read(loop, *pipe)), "ErrTimeout: i/o timeout");

  // Frames queued before the deadline passed still come out, then the timeout.
  (*pipe)->setReadDeadline({});
  Bytes two = prefixed(frameOf(40, 1, "S2C"));
  const Bytes second = prefixed(frameOf(40, 2, "S2C"));
  two.insert(two.end(), second.begin(), second.end());
  server.pushDown(two);
  // The frames arrive on the loop's thread, so both must be in the queue before the deadline is
  // moved. Otherwise the first read could find an empty queue and time out.
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().framesQueued == 2; }));
  (*pipe)->setReadDeadline(past());
  EXPECT_EQ(text(read(loop, *pipe)), "frame 1");
  EXPECT_EQ(text(read(loop, *pipe)), "frame 2");
  EXPECT_EQ(text(read(loop, *pipe)), "ErrTimeout: i/o timeout");

  // A read that waits ends when a deadline it waits under is moved into the past...
  (*pipe)->setReadDeadline(std::chrono::steady_clock::now() + 1h);
  auto waiting = loop.start<Result<Bytes>>([&]() { return (*pipe)->ReadEncrypted(); });
  // Still waiting after 50 ms: the read has not returned early under a deadline an hour away, so
  // the change that follows reaches a read in progress.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  (*pipe)->setReadDeadline(past());
  EXPECT_EQ(text(waiting.get()), "ErrTimeout: i/o timeout");

  // The queue still buffers after a wait that ended so (frames are not held back until a
  // reader comes).
  Bytes more = prefixed(frameOf(40, 3, "S2C"));
  const Bytes fourth = prefixed(frameOf(40, 4, "S2C"));
  more.insert(more.end(), fourth.begin(), fourth.end());
  server.pushDown(more);
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().framesQueued == 2; }))
      << (*pipe)->snapshot().framesQueued;
  EXPECT_EQ(text(read(loop, *pipe)), "frame 3");
  EXPECT_EQ(text(read(loop, *pipe)), "frame 4");

  // Without a deadline a read waits for the next frame.
  (*pipe)->setReadDeadline({});
  auto next = loop.start<Result<Bytes>>([&]() { return (*pipe)->ReadEncrypted(); });
  server.pushDown(prefixed(frameOf(40, 5, "S2C")));
  EXPECT_EQ(text(next.get()), "frame 5");

  // After a failure the failure wins over a queued frame and the deadline.
  server.pushDown(prefixed(frameOf(40, 6, "S2C")));
  // The frame must be in the queue before the failure, or the read below would not show which of
  // the two wins.
  ASSERT_TRUE(eventually([&] { return (*pipe)->snapshot().framesQueued == 1; }));
  (*pipe)->setReadDeadline(past());
  (*pipe)->fail(Error("node went away"));
  EXPECT_EQ(text(read(loop, *pipe)), "node went away");
}

TEST_F(HTTPSplit, CloseEndsWaitersTasksAndConnections) {
  ManualClock clock;
  Script script;
  script.holdAcks = true;
  SplitServer server(script);
  Loop loop;
  auto pipe = openPipe(loop, server, false, &clock);
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto sender = fillUntilASenderWaits(loop, *pipe, server);
  // Nothing is sent on the downlink in this test, so this read has nothing to return and only
  // close can end it.
  auto reader = loop.start<Result<Bytes>>([&]() { return (*pipe)->ReadEncrypted(); });

  EXPECT_TRUE((*pipe)->close());
  auto st = sender.get();
  EXPECT_EQ(st ? std::string("ok") : st.error().message(), "HTTPS Split pipe is closed");
  auto r = reader.get();
  EXPECT_EQ(r ? std::string("a frame") : r.error().message(), "HTTPS Split pipe is closed");
  EXPECT_TRUE(eventually([&] { return (*pipe)->snapshot().tasks == 0; }));
  // The two are the downlink and the uplink; this test makes no control exchange.
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.closed == 2; }));
  (*pipe)->fail(Error("later"));
  // close records its own error as the reason, and a later fail does not replace it.
  EXPECT_EQ((*pipe)->terminalError().message(), "HTTPS Split pipe is closed") << "the first failure stays";
}

// ---- a whole session -----------------------------------------------------------------

// The node's side of the data frames: opens the client's records, answers pings with a pong
// and IPv4 packets with the same packet, and sends each answer before it a second time as a
// replay of the answer before.
class SplitNode {
 public:
  SplitNode() : aead_(common::Aead::create(common::AeadKind::ChaCha20Poly1305, testKey()).value()) {}

  // Turns the records of one POST into the downlink bytes sent before its acknowledgement. From
  // the second answer on the output is the earlier frame and then the new one: the first answer
  // yields frame 1, the second frames 1 and 2.
  Bytes answer(const Request& post) {
    Bytes out;
    for (const auto& rec : recordsOf(post.body)) {
      // The first 12 bytes of a record are both its header and the nonce; the rest is ciphertext
      // with its tag, with no additional data. A record that does not open or is empty gets no
      // answer.
      auto plain = aead_.openToVector(common::ByteView(rec).first(12), common::ByteView(rec).subspan(12), {});
      if (!plain || plain->empty()) continue;
      Bytes reply;
      if ((*plain)[0] == zr::kFramePing) reply = {zr::kFramePong, 'p', 'o', 'n', 'g'};
      if ((*plain)[0] == zr::kFrameIPv4) {
        reply = *plain;
        reply[0] = zr::kFrameIPv4Reply;
      }
      if (reply.empty()) continue;
      // The earlier frame is repeated byte for byte with its old sequence number, which is what
      // lets the client recognise it as a replay.
      if (!last_.empty()) {
        const Bytes again = prefixed(last_);
        out.insert(out.end(), again.begin(), again.end());
      }
      Bytes frame(12);
      common::storeBigEndian32(frame.data(), kSID);
      common::storeBigEndian32(frame.data() + 4, ++seq_);
      // Four bytes are copied, so the terminating zero of the literal becomes the last byte of the
      // header.
      std::memcpy(frame.data() + 8, "S2C", 4);
      // The header is the nonce, so the sequence has to grow with every frame under this key. Both
      // directions use the same key, and the label keeps their nonces apart when the sequence
      // numbers are equal.
      const Bytes sealed = aead_.sealToVector(common::ByteView(frame).first(12), reply, {});
      frame.insert(frame.end(), sealed.begin(), sealed.end());
      const Bytes p = prefixed(frame);
      out.insert(out.end(), p.begin(), p.end());
      last_ = frame;
    }
    return out;
  }

 private:
  common::Aead aead_;
  // The number of the last frame sealed. It is raised before use, so the first frame has sequence
  // 1.
  std::uint32_t seq_ = 0;
  Bytes last_;
};

// What the session reported, copied out as plain values so that the test can check it after the
// session has been closed.
struct RoundTrip {
  std::string transport;
  std::string server4;
  std::string echoed;  // type and payload of the answer, in hex
  std::uint64_t replays = 0;
};

// Opens a session, sends one IPv4 packet, reads the answer and closes.
Task<Result<RoundTrip>> roundTrip(zr::Config cfg, Bytes packet) {
  auto opened = co_await zr::Open(cfg);
  if (!opened) co_return opened.error();
  auto session = *opened;
  RoundTrip out;
  out.transport = session->Transport;
  out.server4 = session->ServerIPv4() ? session->ServerIPv4()->to_string() : "none";
  // The views point into the packet parameter, which lives in this coroutine until it ends and so
  // outlasts the send.
  const std::array<common::ByteView, 1> one{packet};
  auto sent = co_await session->SendIPv4Batch(one);
  if (!sent) co_return sent.error();
  auto frame = co_await session->ReadFrame();
  if (!frame) co_return frame.error();
  out.echoed = fmt::format("{:02x} {}", frame->type, common::hexEncode(frame->payload));
  // Read after the answer has arrived, as the replay the node puts in front of it has been met by
  // then.
  out.replays = session->ReplayDrops();
  auto closed = session->Close();
  if (!closed) co_return closed.error();
  co_return out;
}

TEST_F(HTTPSplit, SessionOpensAndCarriesPacketsOverThePipe) {
  auto node = std::make_shared<SplitNode>();
  auto requestJSON = std::make_shared<std::string>();
  // The port exists only once the server is built, but the script is handed over before that. The
  // control closure therefore shares this value and reads it when a request comes; it is atomic
  // because the server's thread does the reading.
  auto dataPort = std::make_shared<std::atomic<std::uint16_t>>(0);
  Script script;
  script.control = [requestJSON, dataPort](const Request& r) {
    auto plain = zr::openAeadFrameParts(kSecret, zr::kLabelClientToServer, common::ByteView(r.body).first(32),
                                        common::ByteView(r.body).subspan(34));
    if (plain && plain->size() >= 26) {
      *requestJSON = std::string(plain->begin() + 26, plain->begin() + 26 + common::loadBigEndian16(&(*plain)[24]));
    }
    const std::string json = fmt::format(
        R"({{"status":"ok","session_id":"{}","session_key":"{}","cipher":"chacha20-poly1305",)"
        R"("tunnel_ip":"10.8.0.2","data_port":{},"transport":"https","server_caps":["https_split_v1"],)"
        R"("data_features":["ipv4_reply_batch_v1","https_uplink_pipeline_v1"]}})",
        kSIDText, common::base64Encode(testKey()), dataPort->load());
    return http("HTTP/1.1 200 OK", sealedResponse(json));
  };
  script.afterPost = [node](const Request& r) { return node->answer(r); };
  SplitServer server(script);
  // Must come before the session is opened: a control answer with data port 0 would be refused.
  dataPort->store(server.port());
  // The same server plays both the control port and the data port, so one list of connections
  // covers the whole session.
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, server.port());

  zr::Config cfg;
  cfg.Host = "node.test";
  cfg.DialAddr = "127.0.0.1";
  cfg.Secret = kSecret;
  cfg.TransportPreference = "https";
  // A bare 20-byte IPv4 header: version 4 with five words, total length 20, TTL 64, protocol 17
  // for UDP. The source is the tunnel_ip of the control answer and the destination lies in a range
  // reserved for documentation.
  const Bytes packet{0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 8, 0, 2, 198, 51, 100, 7};
  auto got = testsupport::run<Result<RoundTrip>>([&] { return roundTrip(cfg, packet); });
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, zr::kWSPort);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->transport, "https");
  EXPECT_EQ(got->server4, "127.0.0.1");
  // The node changes only the leading type byte, so the packet must come back unaltered after the
  // type 82.
  EXPECT_EQ(got->echoed, "82 " + common::hexEncode(packet));
  // The node repeats a frame only ahead of its next answer, so a count of at least one means it
  // had already answered something before this packet.
  EXPECT_GE(got->replays, 1u) << "the replayed answer was skipped";
  EXPECT_NE(requestJSON->find(R"("transport_preference":"https")"), std::string::npos) << *requestJSON;
  EXPECT_NE(requestJSON->find(R"("https_uplink_pipeline_v1")"), std::string::npos) << *requestJSON;
  EXPECT_NE(requestJSON->find(R"("client_caps":["node_endpoints_v1","https_split_v1"])"), std::string::npos)
      << *requestJSON;
  // The control connection, then the downlink and the uplink, all closed by now.
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.accepted == 3 && s.closed == 3; }));
}

}  // namespace
