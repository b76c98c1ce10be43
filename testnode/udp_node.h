// testnode/udp_node.h
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "testnode/accounts.h"
#include "testnode/forward_tun.h"

namespace testnode {

// A data session the control exchange negotiated, as the UDP node needs it.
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
};

// The provider's UDP data node: one socket read by a thread of its own. It opens the
// frames of the sessions the control exchange registered and answers pings, with the
// faults each session's account scripts. Tunnel traffic is echoed in process, or, with
// forwarding, written to a TUN device; what the kernel routes back to that device goes to
// the session whose tunnel address it is sent to, from a second thread.
class UdpNode {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // "address:port"; port 0 picks a free one
    std::function<void(std::string_view line)> log;
    Forwarding forward;  // forward.tun empty: the in-process echo
  };

  explicit UdpNode(Options options);
  ~UdpNode();
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  common::Status start();
  void stop();  // idempotent
  std::uint16_t port() const;

  // Registers a session; fails when its id is already in use.
  common::Status addSession(const DataSession& s);
  bool hasSession(std::uint32_t id) const;
  std::optional<DataCounters> counters(std::uint32_t id) const;
  // Datagrams that named no registered session.
  std::uint64_t foreignDatagrams() const;
  // Packets from the forwarding TUN that no session's tunnel address matched.
  std::uint64_t unroutedPackets() const;

  // Closes the socket and binds the same port again after d: meanwhile the client's
  // datagrams meet an ICMP port-unreachable. Returns once the socket is closed.
  void closeFor(std::chrono::milliseconds d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testnode
