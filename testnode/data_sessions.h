// testnode/data_sessions.h
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/datagram_batch.h"
#include "common/error.h"
#include "testnode/accounts.h"
#include "testnode/forward_tun.h"

namespace testnode {

using common::PeerAddress;
using common::RecvBatch;
using common::SendBatch;

// A data session the control exchange negotiated, as the data node needs it.
struct DataSession {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> key{};
  bool aes128 = false;  // AES-128-GCM with the first 16 key bytes; else ChaCha20-Poly1305
  std::array<std::uint8_t, 4> tunnelIPv4{};
  std::optional<std::array<std::uint8_t, 16>> tunnelIPv6;  // set when IPv6 was negotiated
  bool replyBatches = false;  // the client announced "ipv4_reply_batch_v1"
  bool superframes = false;   // the client announced "udp_superframe_v1"
  ReplySettings replies;
  DataFaults faults;
  HttpsSettings https;
  std::string token;  // for the log
};

// What the node saw of one session; read by tests while the node runs.
struct DataCounters {
  std::uint64_t opened = 0;         // frames that authenticated and were new
  std::uint64_t rejected = 0;       // frames of this session that failed to open
  std::uint64_t replayed = 0;       // frames the node's replay window refused
  std::uint64_t pingsAnswered = 0;
  std::uint64_t packetsAnswered = 0;  // echoed in process
  std::uint64_t packetsDropped = 0;   // tunnel packets not answered or forwarded, bad batches
  std::uint64_t packetsForwarded = 0; // written to the forwarding TUN
  std::uint64_t packetsReturned = 0;  // read from the forwarding TUN and sent to the client
  std::uint64_t framesSent = 0;     // real reply frames (faults not counted)
  std::uint64_t fragmentsSent = 0;
  // Stream carriers: TCP lanes, the WebSocket stream, the HTTPS Split downlink.
  std::uint64_t lanesAccepted = 0;  // connections that joined the session, ever
  std::uint64_t lanesLive = 0;      // joined and not closed yet
  std::uint64_t lanesRefused = 0;   // closed at their first frame: the session had its maximum
  std::uint64_t lanesKilled = 0;    // closed by a fault, scripted or called
  std::uint64_t closeFrames = 0;    // WebSocket streams the client ended with an empty close frame
  // HTTPS Split.
  std::uint64_t postsReceived = 0;      // uplink POSTs read whole
  std::uint64_t postsAcknowledged = 0;  // answered with a 204
  // The most POSTs the node had received and not yet acknowledged at one time: the depth
  // of the client's pipelining.
  std::uint64_t maxUnacknowledged = 0;
  std::uint64_t requestsRejected = 0;  // answered 400 or 403 (bad headers, proof, sequence)
};

struct Live;
class TunReturn;
class ReplySink;

// Which kind of carrier reaches a session. Its first authentic frame decides; frames that come
// over the other kind later are refused, so each session's state has one kind of user.
enum class CarrierFamily : std::uint8_t { None, Datagram, Stream, Quic };
inline constexpr std::size_t kCarrierFamilies = 4;

// The sessions of the data node and what every carrier does with their frames: the table by
// session id, the routes by tunnel address, answering pings and echoing tunnel traffic, or
// forwarding it to a TUN device and sending what the kernel routes back to the session
// whose tunnel address it is for (a thread of its own). The carriers (the UDP node, the
// stream node) only move frames.
class DataSessions {
 public:
  struct Options {
    std::function<void(std::string_view line)> log;
    Forwarding forward;  // forward.tun empty: the in-process echo
  };

  explicit DataSessions(Options options);
  ~DataSessions();
  DataSessions(const DataSessions&) = delete;
  DataSessions& operator=(const DataSessions&) = delete;

  // Opens the forwarding TUN and starts its thread (nothing without forwarding).
  common::Status start();
  // Joins the forwarding thread; the TUN stays open until the object goes, so carriers still
  // running may write to it. Idempotent.
  void stop();
  bool forwarding() const;
  const Forwarding& forward() const;

  // Registers a session; fails when its id is already in use.
  common::Status addSession(const DataSession& s);
  bool hasSession(std::uint32_t id) const;
  std::optional<DataCounters> counters(std::uint32_t id) const;
  // Waits until pred holds for the session's counters: false when the timeout passes first
  // or there is no such session. The carriers signal after each frame or batch they handle,
  // and lanes as they join and leave.
  bool waitFor(std::uint32_t id, const std::function<bool(const DataCounters&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Packets from the forwarding TUN that no session's tunnel address matched.
  std::uint64_t unroutedPackets() const;
  // Replaces the session's HTTPS Split behaviour (the acknowledgement faults apply from the
  // next POST on, the downlink's body kind to the next GET); false when there is no such
  // session.
  bool setHttps(std::uint32_t id, const HttpsSettings& https);

  // For the carriers. A session found stays valid as long as this object: sessions are
  // never removed.
  Live* find(std::uint32_t id) const;
  std::shared_ptr<Live> share(std::uint32_t id) const;
  // One opened, non-empty plaintext of s: a ping is answered, tunnel packets are echoed or
  // forwarded. Answers leave through reply.
  void handlePlaintext(Live& s, std::span<std::uint8_t> plain, ReplySink& reply);
  // Remembers where the session's client speaks from (datagrams) and gives the session the
  // TUN's packets for its tunnel addresses if another session had taken them.
  void notePeer(Live& s, const PeerAddress& from);
  void takeRoute(Live& s);
  // The way back for what the TUN hands over to sessions of a family.
  void attachReturn(CarrierFamily family, std::shared_ptr<TunReturn> r);
  // Wakes waitFor.
  void changed() const;
  void log(std::string_view line) const;

  // While one lives on a carrier's thread, the packets that thread forwards wait and go
  // into the TUN together when it ends (or its room is full), so runs of one TCP flow from
  // many frames coalesce into one write.
  class ForwardBatch {
   public:
    explicit ForwardBatch(DataSessions& d);
    ~ForwardBatch();
    ForwardBatch(const ForwardBatch&) = delete;
    ForwardBatch& operator=(const ForwardBatch&) = delete;

   private:
    enum class Role { Idle, Nested, Outer } role_ = Role::Idle;
  };

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testnode
