// src/zr/https_split.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "zr/carrier.h"
#include "zr/records.h"

namespace zr {

inline constexpr std::string_view kHTTPSplitControlPath = "/api/v3/sync/requests";
inline constexpr std::string_view kHTTPSplitDownPath = "/api/v3/sync/changes";
inline constexpr std::string_view kHTTPSplitUpPath = "/api/v3/sync/updates";
inline constexpr std::uint16_t kHTTPSplitControlPort = 443;

// Limits of the pipe.
inline constexpr std::size_t kHTTPSplitAdmitBytes = 1310720;       // pending after admission
inline constexpr std::size_t kHTTPSplitPendingFail = 4194304;      // pending that fails the pipe
inline constexpr std::size_t kHTTPSplitOutstandingBytes = 1048576;  // unacknowledged POST bytes
inline constexpr std::size_t kHTTPSplitMaxRecord = 262144;          // also the POST body budget
inline constexpr std::size_t kHTTPSplitMaxRecordsPerPost = 128;
inline constexpr std::size_t kHTTPSplitSendQueue = 1024;
inline constexpr std::size_t kHTTPSplitFrameQueue = 64;
inline constexpr std::size_t kHTTPSplitAckQueue = 4;
inline constexpr auto kHTTPSplitWait = std::chrono::seconds(45);
inline constexpr auto kHTTPSplitOpenTimeout = std::chrono::seconds(20);
inline constexpr auto kHTTPSplitControlTimeout = std::chrono::seconds(10);

using SplitTime = std::chrono::steady_clock::time_point;

// The clock of the pipe's long waits (admission, POST write, acknowledgement). Tests give
// one they move by hand.
class SplitClock {
 public:
  virtual ~SplitClock() = default;
  virtual SplitTime now() = 0;
  // Returns at `at`, or earlier when the awaiting operation is cancelled.
  virtual boost::asio::awaitable<void> sleepUntil(SplitTime at) = 0;
};
SplitClock& steadySplitClock();

class HTTPSplitConn;  // a TLS connection with a buffered HTTP/1.1 response reader

// Where every HTTPS Split connection goes: the node's TLS name and one pinned IPv4 address.
// The trusted roots are always the system's (SSL_CERT_FILE may name another bundle).
struct httpsSplitEndpoint {
  std::string host;
  std::string pinnedIP;
  int port = 0;

  // TCP/IPv4 to pinnedIP:port, then TLS 1.2+ with host as server name and ALPN "http/1.1".
  // ctx is the caller's limit (a zero time point: none).
  boost::asio::awaitable<common::Result<std::shared_ptr<HTTPSplitConn>>> dial(SplitTime ctx,
                                                                             int port) const;
};

// 1-253 characters of ASCII letters, digits, "-" and ".", and not an IP address.
bool validHTTPSplitHost(std::string_view host);

// The endpoint for cfg: its host as TLS name, DialAddr (IPv4 only) or the host's first IPv4
// address as the pinned address.
boost::asio::awaitable<common::Result<httpsSplitEndpoint>> resolveHTTPSplitEndpoint(SplitTime ctx,
                                                                                    int port,
                                                                                    Config cfg);

// The X-Sync headers of a request: the session's key and id, the server clock's Unix
// seconds and the request's sequence.
struct HTTPSplitAuth {
  std::array<std::uint8_t, 32> key{};
  std::uint32_t sessionID = 0;
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
};

// URL-safe unpadded Base64 of HMAC-SHA256(key, "zr-https-split-v1\n" + method, path, session
// id as 8 hex digits, timestamp and sequence, each followed by "\n").
std::string httpsSplitProof(common::ByteView key, std::string_view method, std::string_view path,
                            std::uint32_t sessionID, std::int64_t timestamp, std::uint64_t sequence);

// The head of a request (through the empty line); a POST announces bodyLength.
std::string httpsSplitRequest(std::string_view method, std::string_view path, std::string_view host,
                              std::size_t bodyLength, const HTTPSplitAuth* auth);

// One control exchange over a fresh TLS connection: POST of the sealed request, a sealed
// response in the 200's body.
boost::asio::awaitable<common::Result<ControlResponse>> httpsSplitControlAt(
    SplitTime ctx, httpsSplitEndpoint endpoint, std::string secret, ControlRequest req);

struct HTTPSplitControlResult {
  ControlResponse response;
  httpsSplitEndpoint endpoint;  // for the data pipe
};
// The control carrier of an "https" preference: clock sync, endpoint on port 443, exchange.
boost::asio::awaitable<common::Result<HTTPSplitControlResult>> httpsSplitControl(SplitTime ctx,
                                                                                Config cfg,
                                                                                ControlRequest req);

struct HTTPSplitPipeOptions {
  // The executor the pipe's strand is made on; the caller's when empty.
  boost::asio::any_io_executor executor;
  // The clock of the 45-second waits; the steady clock when null.
  SplitClock* clock = nullptr;
  // Pending bytes above which a sender fails the pipe at once.
  std::size_t pendingFailBytes = kHTTPSplitPendingFail;
};

// The data path of an HTTPS Split session: one endless GET for the downlink and pipelined
// POSTs, each acknowledged by a bodiless 204, for the uplink. Its operations are safe from
// any thread; its three tasks run on a strand of their own. Letting go of the last handle
// closes the pipe.
class httpsSplitPipe final : public Carrier {
 public:
  struct State;
  explicit httpsSplitPipe(std::shared_ptr<State> st);
  ~httpsSplitPipe() override;
  httpsSplitPipe(const httpsSplitPipe&) = delete;
  httpsSplitPipe& operator=(const httpsSplitPipe&) = delete;

  // Queues one sealed frame for the uplink, waiting up to waitLimit for room. Cancelling the
  // awaiting operation ends the wait with ErrCanceled.
  boost::asio::awaitable<common::Status> writeEncrypted(common::ByteView frame,
                                                        std::chrono::steady_clock::duration waitLimit);
  // The next sealed frame from the node. A passed read deadline still hands out a frame that
  // is already queued.
  boost::asio::awaitable<common::Result<common::Bytes>> ReadEncrypted();
  void setReadDeadline(std::chrono::steady_clock::time_point t);
  // Records the first failure and closes both connections; later calls do nothing.
  void fail(common::Error err);
  common::Error terminalError() const;

  // Carrier.
  boost::asio::awaitable<common::Status> send(common::ByteView frame) override;
  boost::asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) override;
  void setDeadline(std::chrono::steady_clock::time_point t) override;
  common::Status close() override;
  std::optional<boost::asio::ip::address_v4> serverIPv4() const override;

  int depth() const;
  // The pipe's counters as they are now (for diagnostics and tests).
  struct Snapshot {
    std::size_t pending = 0;
    std::size_t outstanding = 0;
    int inFlight = 0;
    std::uint64_t posts = 0;       // POSTs written
    int waitingSenders = 0;        // writeEncrypted calls waiting for room
    bool writerWaitingForAck = false;
    int tasks = 0;                 // of readLoop, writeLoop and ackLoop, those still running
    int framesQueued = 0;          // downlink frames waiting for ReadEncrypted (at least)
    bool failed = false;
  };
  Snapshot snapshot() const;

 private:
  std::shared_ptr<State> st_;
};

// Opens the pipe the "open" answer resp describes: both connections to the endpoint's
// pinned address at resp's data port, and the three tasks.
boost::asio::awaitable<common::Result<std::shared_ptr<httpsSplitPipe>>> openHTTPSplitPipe(
    SplitTime ctx, httpsSplitEndpoint endpoint, ControlResponse resp,
    HTTPSplitPipeOptions options = {});

}  // namespace zr
