// src/quic/connection.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace quic {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// A datagram longer than the connection can carry now. The error's text names the largest
// payload accepted (maxDatagramPayload at the time of the refusal).
inline const common::ErrorKind ErrDatagramTooLarge{"quic: datagram too large"};
// The peer did not offer datagrams.
inline const common::ErrorKind ErrNoDatagrams{"quic: the peer does not accept datagrams"};

// What decides when a datagram may leave and learns of its fate: our own congestion
// controller, in charge of datagram sends on top of the library's own window.
class DatagramGovernor {
 public:
  struct Acked {
    std::int64_t packetNumber;
    std::int64_t bytes;
    std::int64_t receivedNs;
  };
  struct Lost {
    std::int64_t packetNumber;
    std::int64_t bytes;
  };
  virtual ~DatagramGovernor() = default;
  // Monotonic nanoseconds of the governor's own clock.
  virtual std::int64_t nowNs() const = 0;
  virtual bool canSend(std::int64_t bytesInFlight) const = 0;
  // Absolute time (governor clock) before which nothing may be sent; 0 = now.
  virtual std::int64_t timeUntilSend(std::int64_t bytesInFlight) const = 0;
  virtual void onPacketSent(std::int64_t nowNs, std::int64_t bytesInFlight, std::int64_t packetNumber,
                            std::int64_t bytes) = 0;
  // Everything one read of the socket acknowledged or declared lost, as one event.
  virtual void onCongestionEvent(std::int64_t priorInFlight, std::int64_t nowNs, const std::vector<Acked>& acked,
                                 const std::vector<Lost>& lost) = 0;
  // The smallest RTT the connection has seen, 0 when none yet.
  virtual void setMinRTT(std::int64_t ns) = 0;
  virtual void setMaxDatagramSize(std::int64_t size) = 0;
  virtual std::int64_t congestionWindow() const = 0;
  virtual std::uint64_t pacingRate() const = 0;
};

// Makes the governor of a new connection: the datagram size it starts from and whether
// the remote address is a UDP one.
using GovernorFactory = std::function<std::unique_ptr<DatagramGovernor>(std::int64_t maxDatagramSize)>;

struct Settings {
  std::string alpn = "zrcore/1";
  std::chrono::nanoseconds handshakeTimeout = std::chrono::milliseconds(3500);
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
  bool datagrams = true;
  std::uint64_t maxDatagramFrameSize = 1400;
  std::uint64_t initialStreamReceiveWindow = 4194304;
  std::uint64_t maxStreamReceiveWindow = 33554432;
  std::uint64_t initialConnectionReceiveWindow = 8388608;
  std::uint64_t maxConnectionReceiveWindow = 50331648;
  // The ceiling of path MTU discovery; the first packets are 1200 bytes.
  std::size_t maxUDPPayload = 1452;
  // Streams the peer may open (a client needs none).
  std::uint64_t peerBidiStreams = 0;
  std::uint64_t peerUniStreams = 0;
  // Null: the library's own controller alone governs datagrams.
  GovernorFactory governor;
};

struct Stats {
  std::chrono::nanoseconds minRTT{0}, smoothedRTT{0};
  std::uint64_t libraryWindow = 0, libraryBytesInFlight = 0;
  std::int64_t governorWindow = 0, governorBytesInFlight = 0;
  std::uint64_t governorPacingRate = 0;
  std::uint64_t datagramsSent = 0, datagramsAcked = 0, datagramsLost = 0, datagramsReceived = 0;
  std::uint64_t packetsSent = 0, packetsReceived = 0, packetsDropped = 0;
  // System calls that sent and received packets (Linux batches them).
  std::uint64_t sendCalls = 0, receiveCalls = 0;
  std::size_t pathMaxUDPPayload = 0;
};

// The peer's transport parameters, as far as users care.
struct PeerParams {
  std::uint64_t initialMaxData = 0;
  std::uint64_t initialMaxStreamDataBidiLocal = 0, initialMaxStreamDataBidiRemote = 0;
  std::uint64_t initialMaxStreamsBidi = 0;
  std::chrono::nanoseconds maxIdleTimeout{0};
  std::uint64_t maxUDPPayloadSize = 0;
  std::uint64_t maxDatagramFrameSize = 0;
};

// One bidirectional stream. Calls come on the connection's executor.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes; ErrEOF once the peer finished and everything was read.
  virtual Task<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  // Queues all of data (copied); waits while too much is unacknowledged.
  virtual Task<common::Status> write(common::ByteView data) = 0;
  virtual void setDeadline(Clock::time_point t) = 0;
  // Ends our side (FIN) and stops reading.
  virtual void close() = 0;
};

// One QUIC connection. Every call comes on the executor it was made with, which all of its
// work runs on.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const boost::asio::any_io_executor& executor() const = 0;
  virtual boost::asio::ip::udp::endpoint remoteEndpoint() const = 0;
  // True when both ends offered datagrams.
  virtual bool datagramsNegotiated() const = 0;
  virtual PeerParams peerParams() const = 0;
  virtual std::string alpn() const = 0;
  // The largest datagram payload the connection can send now: within the peer's frame
  // limit and one packet of the path's current size.
  virtual std::size_t maxDatagramPayload() const = 0;
  // Sends data as one datagram, waiting for the congestion window and pacing.
  virtual Task<common::Status> sendDatagram(common::ByteView data) = 0;
  // Sends each of data as one datagram, as many to a packet as fit, waiting for the window
  // and pacing before each packet. sent counts those that went; when it is short of all,
  // status says why the next one did not (too large, or the connection's end).
  struct DatagramsSent {
    std::size_t sent = 0;
    common::Status status;
  };
  virtual Task<DatagramsSent> sendDatagrams(std::span<const common::ByteView> data) = 0;
  // The next datagram from the peer; a zero deadline waits without limit.
  virtual Task<common::Result<common::Bytes>> receiveDatagram(Clock::time_point deadline) = 0;
  // Opens a bidirectional stream, waiting until the peer allows one.
  virtual Task<common::Result<std::shared_ptr<Stream>>> openStream(Clock::time_point deadline) = 0;
  // The next stream the peer opened.
  virtual Task<common::Result<std::shared_ptr<Stream>>> acceptStream() = 0;
  // Closes with an application error code and reason; pending calls end with ErrClosed.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Why the connection ended, or nullptr while it is open.
  virtual const common::Error* closedBy() const = 0;
  virtual Stats stats() const = 0;
};

// Dials host:port (an address, or a name resolved here) and completes the handshake by
// deadline. TLS 1.3 with serverName as SNI and the ALPN of settings; the node's certificate
// chain is not checked (the data inside is sealed by the session's own keys).
Task<common::Result<std::shared_ptr<Connection>>> dial(boost::asio::any_io_executor ex, std::string host,
                                                       std::uint16_t port, std::string serverName,
                                                       const Settings& settings, Clock::time_point deadline);

// A listening endpoint for the simulator and tests: one UDP socket, connections
// demultiplexed by connection ID, all on one strand.
struct ServerOptions {
  std::string certFile, keyFile;
  Settings settings;
  // Share of packets dropped in each direction (0 … 1), from a fixed seed.
  double dropShare = 0;
  std::uint64_t dropSeed = 1;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual const boost::asio::any_io_executor& executor() const = 0;
  // The next connection whose handshake completed.
  virtual Task<common::Result<std::shared_ptr<Connection>>> accept() = 0;
  virtual void setDropShare(double share) = 0;
  virtual std::uint64_t connectionsAccepted() const = 0;
  virtual void close() = 0;
};

common::Result<std::shared_ptr<Server>> listen(boost::asio::any_io_executor ex,
                                               const boost::asio::ip::udp::endpoint& at, ServerOptions opts);

}  // namespace quic
