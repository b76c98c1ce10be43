// testnode/stream_lane.h
// The node's side of a stream connection of a data session (a TCP lane, the WebSocket
// stream, the HTTPS Split downlink): reading stream frames, and a bounded queue of frames
// towards the client with one writer. Internal to the simulator.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "testnode/byte_stream.h"
#include "testnode/session_state.h"

namespace testnode {

inline constexpr std::size_t kMaxStreamFrame = 2097152;  // the 4-byte length's upper bound
// What a lane may hold unwritten. Frames the forwarding thread hands over beyond it are
// dropped, as a router drops what its queue cannot take; the lane's own reader waits for
// room instead, which slows only that lane's client.
inline constexpr std::size_t kLaneQueueLimit = 4 << 20;

// Reads stream frames (a 4-byte big-endian length, then that many bytes) through a buffer.
class FrameReader {
 public:
  // The next frame, valid until the next call. Fails with the stream's error, or with
  // "invalid data frame size %d" for a length of 0 or above 2 MiB (then badSize() is true).
  boost::asio::awaitable<common::Result<std::span<std::uint8_t>>> next(ByteStream& stream);
  bool badSize() const { return badSize_; }

 private:
  boost::asio::awaitable<common::Status> fill(ByteStream& stream, std::size_t n);

  Bytes buf_ = Bytes(256 << 10);
  std::size_t begin_ = 0, end_ = 0;
  bool badSize_ = false;
};

// One stream connection towards a session's client: whole stream frames are queued from
// any thread and written, in order, by the lane's one writer.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  enum class Body {
    Plain,    // the frames as they are
    Chunked,  // each write as one chunk of an HTTP/1.1 chunked body
  };

  Lane(boost::asio::any_io_executor ex, StreamWrites writes, Body body);

  // Appends bytes (whole stream frames) to the queue: false when the lane is closed, or when
  // they would take it past kLaneQueueLimit and force is not set.
  bool enqueue(ByteView bytes, bool force);
  // On the lane's executor: returns once the queue is below its limit or the lane closed.
  boost::asio::awaitable<void> roomLeft();
  // On the lane's executor: writes what is queued until the lane closes or a write fails,
  // then closes the lane and cuts the stream.
  boost::asio::awaitable<void> writeLoop(ByteStream& stream);
  // No more frames: the writer ends, waiting readers go on. Any thread.
  void close();
  bool closed() const;

  // What cuts the connection; set and cleared on the lane's executor while the connection
  // lives.
  void setCut(std::function<void()> cut) { cut_ = std::move(cut); }
  // From any thread: cuts the connection, so its reader and writer end (the kill fault).
  void kill();

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  boost::asio::awaitable<common::Status> put(ByteStream& stream, ByteView bytes);
  boost::asio::awaitable<common::Status> writeOnce(ByteStream& stream, ByteView bytes);

  boost::asio::any_io_executor ex_;
  StreamWrites writes_;
  Body body_;
  mutable std::mutex mu_;
  Bytes pending_;  // guarded by mu_
  bool closed_ = false;
  Signal wake_;  // the writer's: frames were queued
  Signal room_;  // the reader's: the writer took the queue
  std::function<void()> cut_;
  Bytes chunk_;  // the writer's
};

// Answers sealed as stream frames and queued on a lane. The forwarding thread keeps one and
// points it at lane after lane; a connection's reader keeps its own.
class LaneSink final : public ReplySink {
 public:
  LaneSink() : buf_(4 + kDataHeaderSize + kMaxReplyFrame + kDataTagSize) {}
  // force: queue even past the lane's limit (the lane's own reader, which waits for room).
  void target(Lane* lane, common::Aead* aead, bool force) {
    lane_ = lane;
    aead_ = aead;
    force_ = force;
  }
  std::uint8_t* plain() override { return buf_.data() + 4 + kDataHeaderSize; }
  std::size_t maxPlain(const Live&) const override { return kMaxReplyFrame - kDataHeaderSize - kDataTagSize; }
  bool emit(Live& s, std::size_t n) override;

 private:
  void faultsBefore(Live& s, std::size_t n);
  void queueFrame(ByteView frame);

  Bytes buf_;
  Lane* lane_ = nullptr;
  common::Aead* aead_ = nullptr;
  bool force_ = false;
};

// What became of one frame a client sent on a stream carrier.
enum class FrameVerdict {
  Handled,   // opened; plain holds its plaintext
  Skipped,   // a replay: dropped, the connection goes on
  Foreign,   // another session's, or of a session reached over UDP
  Rejected,  // does not open, is no client frame, or is empty
};
// Opens frame in place with aead (the connection's own), ties the session to streams and
// offers the sequence to the session's window; counts what it saw in s.
FrameVerdict openClientFrame(Live& s, common::Aead& aead, std::span<std::uint8_t> frame,
                             std::span<std::uint8_t>& plain);

// A flow's lane: the same for every packet of one flow (addresses, protocol, ports), so a
// flow keeps its order. Not the client's hash: the two ends need not agree.
std::uint32_t laneFlowHash(ByteView packet);

// The way back for the forwarding TUN's packets to sessions reached over streams: each
// packet goes down the live lane its flow picks.
std::shared_ptr<TunReturn> makeLaneReturn();

}  // namespace testnode
