// src/zr/stream_carrier.h
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "zr/carrier.h"

namespace zr {

class Session;

// Every stream carrier (TCP lanes, the WebSocket stream, HTTPS Split bodies) frames a
// sealed data frame with a 4-byte big-endian length.
inline constexpr std::uint32_t kMaxStreamFrame = 2097152;
inline constexpr std::size_t kStreamReaderSize = 262144;
inline constexpr auto kLaneDialTimeout = std::chrono::milliseconds(3500);
inline constexpr auto kLaneKeepAlive = std::chrono::seconds(15);
inline constexpr int kLaneSocketBuffer = 4194304;
inline constexpr std::string_view kWSDataPath = "/api/v3/sync/stream";
// A frame write still unfinished after this long fails its connection (a lane dies, a
// single stream fails its carrier): a node that stopped reading must not hold the data
// path, and everything waiting to write on it, for ever. Longer than the watchdog's 30-33 s,
// so a node gone quiet in both directions ends with the silence report.
inline constexpr auto kWriteStallLimit = std::chrono::seconds(45);
// How long closing the WebSocket stream may spend on its close frame.
inline constexpr auto kWSCloseWithin = std::chrono::seconds(1);

common::Error invalidDataFrameSize(std::uint64_t n);

// One connection of a stream carrier as bytes in both directions.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual boost::asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  // Writes the length prefix, then the frame. frame must stay valid until the call first
  // suspends; before that, it is copied into spill and rebound to it, so a caller that
  // retries elsewhere still has the bytes.
  virtual boost::asio::awaitable<common::Status> writeFrame(common::ByteView prefix, common::ByteView& frame,
                                                            common::Bytes& spill) = 0;
  // Idempotent; pending reads and writes end with an error.
  virtual void close() = 0;
  // Reads and writes after t fail with a timeout; the zero time clears it.
  virtual void setDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual std::optional<boost::asio::ip::address_v4> remoteIPv4() const = 0;
};

// Reads stream frames through a buffer of kStreamReaderSize bytes (grown for larger
// frames). A frame read is valid until the next read.
class StreamFrameReader {
 public:
  StreamFrameReader();
  boost::asio::awaitable<common::Result<common::ByteView>> read(StreamConn& conn);
  void reset() { begin_ = end_ = 0; }

 private:
  boost::asio::awaitable<common::Status> fill(StreamConn& conn, std::size_t need);

  common::Bytes buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// A TCP connection as a lane: no-delay, 15-second keep-alive, 4 MiB buffers, non-blocking
// writes where they can complete at once.
std::unique_ptr<StreamConn> tcpStreamConn(boost::asio::ip::tcp::socket sock);

// Dials one lane within kLaneDialTimeout, on the caller's executor.
boost::asio::awaitable<common::Result<std::unique_ptr<StreamConn>>> dialTCPLane(std::string host,
                                                                              std::uint16_t port);

// Seals one plaintext with the session's next sequence, for frames a carrier sends on its
// own (lane warm-ups).
using FrameSealer = std::function<common::Result<common::Bytes>(common::ByteView plaintext)>;

// Lane 0 to host:port, then up to extraLanes more (a lane that cannot be dialled ends the
// series quietly). One lane is a plain stream carrier; several make a multi-lane carrier
// with the fan-in, warm-up and background redial. Runs on the session's strand.
boost::asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openTCPData(Session& session, std::string host,
                                                                              std::uint16_t port, int extraLanes);

// One WebSocket stream to serverHost (dialled at dialHost) on kWSPort.
boost::asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openWSData(Session& session,
                                                                             std::string serverHost,
                                                                             std::string dialHost);

// A carrier over one stream connection (tests build one over their own connection).
std::shared_ptr<Carrier> singleStreamCarrier(Strand strand, std::unique_ptr<StreamConn> conn);

namespace detail {
// Test hook: the delays between redials of a dead lane (empty restores the defaults).
void setLaneRedialDelaysForTesting(std::vector<std::chrono::milliseconds> delays);
// Test hook: the write stall limit (zero restores kWriteStallLimit).
void setWriteStallLimitForTesting(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace zr
