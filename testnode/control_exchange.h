// testnode/control_exchange.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testnode/accounts.h"
#include "testnode/byte_stream.h"
#include "testnode/control_codec.h"

namespace testnode {

// One request the control server opened, as tests want to see it.
struct ServedRequest {
  std::string token;
  std::string action;
  std::string json;  // the request JSON exactly as sent
  std::int64_t timestamp = 0;
  std::size_t paddingLength = 0;
  std::string carrier;  // "tcp", "ws" or "https"
  std::string remote;
};

// What the server does with one opened request.
struct ControlAnswer {
  std::string action;  // as the request named it
  bool close = false;  // leave without answering
  std::chrono::milliseconds delay{0};
  Bytes frame;          // the whole response frame
  std::string outcome;  // for the log
};

class DataSessions;

// Where "open" registers sessions, and the ports its answer names.
struct DataNodes {
  DataSessions* sessions = nullptr;  // none: nothing is registered and data_port is 0
  std::uint16_t udpPort = 0;         // the UDP node
  std::uint16_t tcpPort = 0;         // the TCP data listener: lanes and HTTPS Split
  std::uint16_t wsPort = 0;          // the WebSocket listener
  std::uint16_t quicPort = 0;        // the QUIC data node

  // The port a client dials for transport (the node's own word): "tcp" and "https" the TCP
  // data listener, "ws" the WebSocket listener (or any other listener: the client dials its
  // WebSocket port whatever the number), "quic" the QUIC node (the UDP node without one),
  // anything else the UDP node. 0 when none runs.
  std::uint16_t portFor(std::string_view transport) const;
};

// The answer of account to one request its token opened. Pure apart from random bytes and,
// for "open", the session it registers with the data node (none: data_port 0).
ControlAnswer answerControl(const Account& account, const OpenedRequest& req,
                            const DataNodes& nodes = {});

// What the control server served, shared by its connections.
class ControlJournal {
 public:
  using LogFunc = std::function<void(std::string_view line)>;
  explicit ControlJournal(LogFunc log = {}) : log_(std::move(log)) {}

  void served(ServedRequest r);
  void unopened();
  void log(std::string_view line) const;

  // Replaces the fault of the account with token for the exchanges that follow (a fault of
  // kind None clears the account's own); clearFault goes back to the account's.
  void setFault(const std::string& token, const Fault& fault);
  void clearFault(const std::string& token);
  std::optional<Fault> faultFor(const std::string& token) const;

  std::vector<ServedRequest> requests() const;
  // Requests that no account's token opened.
  std::size_t unopenedCount() const;

 private:
  LogFunc log_;
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::size_t unopened_ = 0;
  std::map<std::string, Fault> faults_;
};

// One control exchange on an accepted connection: read the frame, open it with the
// accounts' tokens, answer (or not, as the account's fault says).
boost::asio::awaitable<void> serveControl(ByteStream& stream, const Accounts& accounts,
                                          ControlJournal& journal, const DataNodes& nodes);
// The same, telling which fault the answering account had (None when no account answered).
boost::asio::awaitable<FaultKind> serveControlExchange(ByteStream& stream, const Accounts& accounts,
                                                       ControlJournal& journal, const DataNodes& nodes);

}  // namespace testnode
