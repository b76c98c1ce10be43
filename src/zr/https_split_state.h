// src/zr/https_split_state.h
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "zr/https_split_conn.h"
#include "zr/session_cipher.h"

namespace zr {
namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Frames = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, common::Bytes)>;
using Acks = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::uint8_t kLabelC2S[4] = {'C', '2', 'S', 0};
constexpr std::uint8_t kLabelS2C[4] = {'S', '2', 'C', 0};

// Record and frame buffers go back here once used, so the steady path reuses them.
class BufferPool {
 public:
  common::Bytes take(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        common::Bytes b = std::move(free_.back());
        free_.pop_back();
        b.resize(n);
        return b;
      }
    }
    return common::Bytes(n);
  }
  void give(common::Bytes&& b) {
    if (b.capacity() > kKeepAtMost) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kBuffers) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeepAtMost = 65536 + 64;
  static constexpr std::size_t kBuffers = 256;
  std::mutex mu_;
  std::vector<common::Bytes> free_;
};

// True when frame is a data frame of the session with the direction label.
inline bool carries(common::ByteView frame, std::uint32_t sessionID, const std::uint8_t (&label)[4]) {
  return frame.size() >= kFrameOverhead && common::loadBigEndian32(frame.data()) == sessionID &&
         std::memcmp(frame.data() + 8, label, 4) == 0;
}

}  // namespace detail

// What the pipe's handle, its three tasks and its callers share.
struct httpsSplitPipe::State : std::enable_shared_from_this<State> {
  State(Strand s, httpsSplitEndpoint ep, std::uint32_t id, const common::Bytes& k, int d,
        SplitClock& c, std::size_t failBytes)
      : endpoint(std::move(ep)),
        sessionID(id),
        depth(d),
        clock(c),
        pendingFailBytes(failBytes),
        strand(std::move(s)),
        sendCh(strand, kHTTPSplitSendQueue),
        ackQueue(strand, kHTTPSplitAckQueue),
        ackSignal(strand, 1),
        done(strand, 0),
        frames(strand, kHTTPSplitFrameQueue) {
    std::copy(k.begin(), k.end(), key.begin());
    boost::system::error_code ec;
    server = boost::asio::ip::make_address_v4(endpoint.pinnedIP, ec);
  }

  httpsSplitEndpoint endpoint;
  boost::asio::ip::address_v4 server;
  std::uint32_t sessionID;
  std::array<std::uint8_t, 32> key{};
  int depth;
  SplitClock& clock;
  std::size_t pendingFailBytes;
  Strand strand;  // the tasks and both connections
  std::shared_ptr<HTTPSplitConn> downConn;
  std::shared_ptr<HTTPSplitConn> upConn;

  detail::Frames sendCh;      // uplink records
  detail::Acks ackQueue;      // body sizes of POSTs written and not yet answered
  detail::Signal ackSignal;   // pulsed after each acknowledgement
  detail::Signal done;        // closed by fail
  detail::Frames frames;      // downlink frames, and empty wake-up marks for a waiting reader
  std::atomic<std::int64_t> readDeadline{0};  // steady-clock nanoseconds, 0 = none
  detail::BufferPool pool;
  std::atomic<int> tasks{0};
  std::atomic<int> framesQueued{0};  // never above the frames in the queue

  mutable std::mutex mu;
  std::optional<common::Error> fatal;
  std::shared_ptr<detail::Signal> roomSignal;
  std::size_t pending = 0;
  std::size_t outstanding = 0;
  int inFlight = 0;
  std::size_t queued = 0;  // records in sendCh
  std::uint64_t posts = 0;
  int waitingSenders = 0;
  bool writerWaitingForAck = false;

  bool failed() const {
    std::lock_guard lock(mu);
    return fatal.has_value();
  }

  common::Error terminalError() const {
    std::lock_guard lock(mu);
    return fatal ? *fatal : common::Error("HTTPS Split pipe is closed");
  }

  void closeRoomLocked() {
    if (roomSignal) {
      roomSignal->close();
      roomSignal.reset();
    }
  }

  // Makes a waiting ReadEncrypted look at its deadline again. When the queue is full a
  // frame is ready anyway.
  void wake() { frames.try_send(boost::system::error_code{}, common::Bytes{}); }

  void fail(common::Error err) {
    {
      std::lock_guard lock(mu);
      if (fatal) return;
      fatal = std::move(err);
      closeRoomLocked();
    }
    // Closing the channels wakes every task and caller that waits on one of them.
    done.close();
    sendCh.close();
    ackQueue.close();
    ackSignal.close();
    frames.close();
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->upConn) self->upConn->close();
      if (self->downConn) self->downConn->close();
    });
  }
};


namespace detail {
// Starts readLoop, writeLoop and ackLoop on the pipe's strand.
void startHTTPSplitTasks(const std::shared_ptr<httpsSplitPipe::State>& st);
}  // namespace detail

}  // namespace zr
