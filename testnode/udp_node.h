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
  std::uint64_t packetsAnswered = 0;
  std::uint64_t packetsDropped = 0; // tunnel packets no echo answers, bad batches
  std::uint64_t framesSent = 0;     // real reply frames (faults not counted)
  std::uint64_t fragmentsSent = 0;
};

// The provider's UDP data node: one socket on a thread of its own. It opens the frames
// of the sessions the control exchange registered, answers pings and echoes tunnel
// traffic back, with the faults each session's account scripts.
class UdpNode {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // "address:port"; port 0 picks a free one
    std::function<void(std::string_view line)> log;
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

  // Closes the socket and binds the same port again after d: meanwhile the client's
  // datagrams meet an ICMP port-unreachable. Returns once the socket is closed.
  void closeFor(std::chrono::milliseconds d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testnode
