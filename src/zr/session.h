// src/zr/session.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "zr/carrier.h"
#include "zr/ipv6_tunnel.h"
#include "zr/records.h"
#include "zr/session_cipher.h"

namespace zr {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Frame types of the data path.
enum FrameType : std::uint8_t {
  kFramePing = 0x01,
  kFramePong = 0x81,
  kFrameIPv4 = 0x02,
  kFrameIPv4Reply = 0x82,
  kFrameIPv4Batch = 0x03,
  kFrameIPv4BatchReply = 0x83,
  kFrameIPv6 = 0x04,
  kFrameIPv6Reply = 0x84,
  kFrameIPv6Batch = 0x05,
  kFrameIPv6BatchReply = 0x85,
};

// One frame from the node; the payload is valid until the next ReadFrame.
struct Frame {
  std::uint8_t type = 0;
  common::ByteView payload;
};

inline constexpr int kDefaultTunnelMTU = 1360;
// QUIC datagrams carry tunnel packets of at most this size.
inline constexpr int kQUICDatagramMTU = 1350;
inline constexpr std::size_t kMaxPacketsPerBatch = 12;

// One negotiated data session: identity fixed by Open, one carrier, the cipher state.
//
// Owners hold the handle create() returns; when the last owner lets go, the session
// closes. Every operation holds the session itself until it has ended, so a read that was
// waiting ends with the close instead of resuming into a freed session.
//
// Reads, sends, pings and deadlines run on the session's strand: called from elsewhere
// they are handed to it (at no cost when already there). Close may come from anywhere.
class Session final : public FrameOpener, public std::enable_shared_from_this<Session> {
  struct Token {
    explicit Token() = default;
  };

 public:
  using Strand = zr::Strand;
  static std::shared_ptr<Session> create(Strand strand, std::uint32_t sessionID, common::Aead aead);
  Session(Token, Strand strand, std::uint32_t sessionID, common::Aead aead);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Identity: set once by Open, read-only afterwards.
  zr::Config Config;
  std::string Username;
  zr::Profile Profile;
  std::string Transport;
  int UDPPort = 0;
  int DataPort = 0;
  std::uint32_t SessionID = 0;
  std::array<std::uint8_t, 32> SessionKey{};
  std::string CipherName;
  std::array<std::uint8_t, 4> TunnelIP{};
  int TunnelMTU = 0;
  std::optional<IPv6Tunnel> IPv6;
  std::vector<Node> Nodes;
  RoutingPolicy Routing;

  const Strand& executor() const { return strand_; }
  // Set once by Open, before any operation.
  void setCarrier(std::shared_ptr<Carrier> c) { carrier_ = std::move(c); }
  bool hasCarrier() const { return carrier_ != nullptr; }

  // Next authenticated frame from the node. One reader at a time: a second read while one
  // waits fails at once.
  Task<common::Result<Frame>> ReadFrame();
  // Seals plaintext (type byte first) with the next sequence and hands it to the carrier.
  Task<common::Status> sendPlainFrame(common::ByteView plaintext);
  Task<common::Status> SendIPv4Batch(std::span<const common::ByteView> packets);
  Task<common::Status> SendIPv6Batch(std::span<const common::ByteView> packets, std::size_t mtu);
  Task<common::Status> SendUploadBatch(std::span<const common::ByteView> packets);

  Task<common::Status> Ping();
  Task<common::Status> PingWait(std::chrono::steady_clock::duration timeout);
  Task<common::Status> probeDataPath();
  // Off the strand the deadline is posted to it, so it applies to every operation handed
  // to the strand after this call.
  void setDataDeadline(std::chrono::steady_clock::time_point t);
  // Times of the last frame received and sent; the zero time when never.
  std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>
  DataActivity() const;

  std::optional<common::Error> KeySessionError() const;
  void failKeySession(const common::Error& err);
  void SeedSequence(std::uint32_t next) { cipher_.seedSequence(next); }
  std::uint64_t ReplayDrops() const { return cipher_.replayDrops(); }
  std::uint64_t UDPBadFrames() const { return udpBadFrames_.load(); }
  // Counts a skipped datagram and logs the 1st and every 256th.
  void noteBadUDPFrame(const common::Error& err) override;

  // Upload lanes: several only over multi-lane TCP; a packet's lane follows its flow.
  int UploadLaneCount() const;
  int UploadLaneOf(common::ByteView packet) const;
  // Lanes that are up and lanes the session was opened with (0 without stream carriers).
  int LiveLanes() const { return carrier_ ? carrier_->liveLanes() : 0; }
  int DataLanes() const { return carrier_ ? carrier_->dataLanes() : 0; }
  std::uint64_t LaneDeaths() const { return carrier_ ? carrier_->laneDeaths() : 0; }
  std::uint64_t LaneRedials() const { return carrier_ ? carrier_->laneRedials() : 0; }
  int LaneRedialsPending() const { return carrier_ ? carrier_->redialsPending() : 0; }
  // Seals plaintext with the next sequence into a new frame, for frames a carrier sends
  // on its own. On the strand.
  common::Result<common::Bytes> sealFrame(common::ByteView plaintext);
  // True when frames travel as QUIC datagrams; then the counts of datagrams refused as too
  // large and of queued frames shed under overload.
  bool QUICDatagramMode() const { return carrier_ && carrier_->quicDatagramMode(); }
  std::uint64_t QUICDatagramOversize() const { return carrier_ ? carrier_->quicOversize() : 0; }
  std::uint64_t QUICDatagramTxDropped() const { return carrier_ ? carrier_->quicTxDropped() : 0; }

  int EffectiveTunnelMTU() const;
  std::optional<boost::asio::ip::address_v4> ServerIPv4() const;
  // Closes the carrier; idempotent, safe from any task.
  common::Status Close();
  bool closed() const { return closed_.load(); }

  // FrameOpener: opens into the reused plaintext buffer.
  common::Result<common::ByteView> decrypt(common::ByteView frame) override;

 private:
  // The operations proper. self keeps the session alive from the moment the operation is
  // made until it ends; each hands itself to the strand first when called off it.
  using Self = std::shared_ptr<Session>;
  Task<common::Result<Frame>> readFrame(Self self, bool probe = false);
  Task<common::Status> sendPlain(Self self, common::ByteView plaintext);
  Task<common::Status> sendIPv4(Self self, std::span<const common::ByteView> packets);
  Task<common::Status> sendIPv6(Self self, std::span<const common::ByteView> packets, std::size_t mtu);
  Task<common::Status> sendUpload(Self self, std::span<const common::ByteView> packets);
  Task<common::Status> pingWait(Self self, std::chrono::steady_clock::duration timeout);
  Task<common::Status> probe(Self self);
  Task<common::Status> sealAndSend(std::uint8_t* buf, std::size_t plainLen);
  void applyDeadline(std::chrono::steady_clock::time_point t);
  bool onStrand(const boost::asio::any_io_executor& ex) const;

  Strand strand_;
  boost::asio::any_io_executor strandExecutor_;  // strand_, for comparing with a coroutine's
  SessionCipher cipher_;
  std::shared_ptr<Carrier> carrier_;
  common::Bytes decryptBuf_;
  bool reading_ = false;  // on the strand only
  std::atomic<std::int64_t> lastDataRx_{0};
  std::atomic<std::int64_t> lastDataTx_{0};
  std::atomic<bool> keyEnded_{false};
  mutable std::mutex keyEndMu_;
  std::optional<common::Error> keyEndErr_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> udpBadFrames_{0};
};

}  // namespace zr
