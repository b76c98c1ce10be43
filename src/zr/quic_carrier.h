// src/zr/quic_carrier.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "zr/carrier.h"

namespace quic {
struct Settings;
}

namespace zr {

class Session;

inline constexpr std::size_t kQUICTxQueue = 4096;
// Queued frames handed to the connection in one call.
inline constexpr std::size_t kQUICSendRun = 64;
inline constexpr auto kQUICOversizeWindow = std::chrono::seconds(15);
inline constexpr auto kQUICUnfitFor = std::chrono::minutes(10);
inline constexpr auto kQUICOpenTimeout = std::chrono::milliseconds(3500);
inline constexpr std::string_view kQUICALPN = "zrcore/1";

inline const common::ErrorKind ErrQUICSenderStopped{"zr: quic datagram sender stopped (connection closed)"};

// The send queue of datagram mode: never blocks; when full, the oldest frame goes.
class QUICTxQueue {
 public:
  explicit QUICTxQueue(std::size_t capacity = kQUICTxQueue) : capacity_(capacity) {}
  // Returns how many old frames were dropped to make room (0 or 1).
  std::size_t push(common::Bytes frame);
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  common::Bytes pop();
  const common::Bytes& front() const { return q_.front(); }

 private:
  std::size_t capacity_;
  std::deque<common::Bytes> q_;
};

// Refusals of datagrams as too large: a series runs while they recur within 15 seconds of
// each other and no datagram as large as the largest refused one goes through.
struct quicOversizeSeries {
  using Clock = std::chrono::steady_clock;
  bool running = false;
  Clock::time_point first, latest;
  std::size_t largest = 0;

  // Records a refusal; true once the series has lasted 15 seconds.
  bool observe(Clock::time_point now, std::size_t size);
  // A datagram of size went through.
  void delivered(std::size_t size);
};

// Endpoints whose path recently did not carry full-size datagrams (process-wide).
void markQUICDatagramUnfit(const std::string& endpoint, std::chrono::steady_clock::time_point now);
bool quicDatagramUnfitFor(const std::string& endpoint, std::chrono::steady_clock::time_point now);
void ResetQUICDatagramUnfit();

// The endpoint key: host and port joined, IPv6 literals in brackets.
std::string quicEndpointOf(const std::string& host, std::uint16_t port);

// The QUIC settings of a data connection (ALPN, timeouts, windows, datagrams, our BBR).
quic::Settings quicDataSettings();

// Dials the node's data port over QUIC within 3.5 seconds; datagram mode when both ends
// offer datagrams and the endpoint is not marked unfit, else one stream. On the session's
// strand.
boost::asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openQUICData(Session& session,
                                                                              std::string serverName,
                                                                              std::string dialHost,
                                                                              std::uint16_t port);

}  // namespace zr
