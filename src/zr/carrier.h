// src/zr/carrier.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"

namespace zr {

// The strand a session and its carrier run on.
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// What a carrier's read needs of its session: opening a frame into the session's plaintext
// buffer (valid until the next call), and counting what it skipped. Passed to each read, so
// a carrier holds no reference back to the session.
class FrameOpener {
 public:
  virtual common::Result<common::ByteView> decrypt(common::ByteView frame) = 0;
  // Counts a datagram the carrier skipped (damaged, foreign, replayed, ICMP-caused).
  virtual void noteBadUDPFrame(const common::Error& err) = 0;

 protected:
  ~FrameOpener() = default;
};

// Debug and sanitizer builds check that carriers are used on their session's strand;
// release builds rely on the session, which always hands its operations to the strand.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCheckStrand = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCheckStrand = true;
#else
inline constexpr bool kCheckStrand = false;
#endif
#else
inline constexpr bool kCheckStrand = false;
#endif

// Reports the call and aborts: a carrier was used off its strand.
[[noreturn]] void strandViolation(const char* op);

inline void expectOnStrand(const Strand& strand, const char* op) {
  if constexpr (kCheckStrand) {
    if (!strand.running_in_this_thread()) strandViolation(op);
  }
}

class SuperframeTable;

// One datagram of the data path (a frame, or a superframe fragment) reassembled and opened:
// the plaintext, or none when the datagram was skipped (counted through opener) or its
// superframe is not complete yet.
std::optional<common::ByteView> openDatagram(SuperframeTable& superframes, std::uint32_t sessionID,
                                             common::ByteView datagram, FrameOpener& opener);

// One data-path transport of a session. Each transport keeps its own rules (what it
// skips, what ends it) inside its class. Every call but serverIPv4 comes on the session's
// strand.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // Sends one sealed frame. The bytes are valid only until the call first suspends, so a
  // carrier that cannot send at once copies them.
  virtual boost::asio::awaitable<common::Status> send(common::ByteView frame) = 0;
  // Reads the next frame from the node and opens it with opener; the plaintext (type byte
  // first) is valid until the next read.
  virtual boost::asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) = 0;
  // One deadline for reads and writes; a zero time point clears it.
  virtual void setDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual common::Status close() = 0;
  // Fixed when the carrier is made; safe from any thread.
  virtual std::optional<boost::asio::ip::address_v4> serverIPv4() const = 0;

  // Carriers with several upload lanes: the frame goes to the first live lane from `lane`
  // on (lane < uploadLanes()).
  virtual std::size_t uploadLanes() const { return 1; }
  virtual boost::asio::awaitable<common::Status> sendOnLane(common::ByteView frame, std::size_t lane) {
    (void)lane;
    return send(frame);
  }
  // The read of a ping's answer; a multi-lane carrier reads its first lane directly.
  virtual boost::asio::awaitable<common::Result<common::ByteView>> readProbe(FrameOpener& opener) {
    return readPlain(opener);
  }
  // Lanes alive and lanes in all; 0 for carriers without lanes. Safe from any thread.
  virtual int liveLanes() const { return 0; }
  virtual int dataLanes() const { return 0; }
  // Lane deaths and successful redials so far. Safe from any thread.
  virtual std::uint64_t laneDeaths() const { return 0; }
  virtual std::uint64_t laneRedials() const { return 0; }
  // Redial tasks of dead lanes still running. Safe from any thread.
  virtual int redialsPending() const { return 0; }
  // QUIC datagram mode, and its counts of datagrams refused as too large and of queued
  // frames shed. Safe from any thread.
  virtual bool quicDatagramMode() const { return false; }
  virtual std::uint64_t quicOversize() const { return 0; }
  virtual std::uint64_t quicTxDropped() const { return 0; }
};

}  // namespace zr
