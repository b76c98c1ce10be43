// testnode/control_server.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "testnode/accounts.h"
#include "testnode/control_exchange.h"
#include "testnode/data_sessions.h"
#include "testnode/quic_node.h"
#include "testnode/stream_node.h"
#include "testnode/udp_node.h"

namespace testnode {

inline constexpr std::string_view kControlWSPath = "/api/v3/sync/channel";

// The provider's control server: the sealed exchange on plain TCP and on WebSocket over
// TLS, with the data nodes "open" hands sessions to, on threads of its own so a test can run
// it beside the client in one process.
class ControlServer {
 public:
  struct Options {
    Accounts accounts;
    // "address:port"; port 0 picks a free one; empty leaves the listener out.
    std::string tcpListen = "127.0.0.1:8603";
    std::string wsListen = "127.0.0.1:443";
    std::filesystem::path certFile;  // PEM, for the WebSocket listener
    std::filesystem::path keyFile;
    std::function<void(std::string_view line)> log;  // one line per exchange; unset = silent
    int threads = 1;
    // The UDP data node that "open" hands sessions to: "address:port" (port 0 picks a free
    // one); empty runs none.
    std::string udpListen;
    // The TCP data listener (TCP lanes; HTTPS Split over TLS): "address:port". Unset takes
    // the UDP node's address and port (a free port on that address when the port is
    // taken); "" runs none. With neither data listener "open" answers data_port 0.
    std::optional<std::string> dataListen;
    // With forward.tun set, the data node forwards tunnel traffic through that TUN device.
    Forwarding forward;
    // The Host HTTPS Split requests must name; "" takes any name that is not an address. The
    // certificate above serves HTTPS Split on the TCP data listener too.
    std::string httpsHost;
    // The QUIC data node (needs a data node and the certificate): "address:port". Unset takes
    // a free port on the UDP node's (or the data listener's) address; "" runs none.
    std::optional<std::string> quicListen;
    bool quicDatagrams = true;                // offer QUIC datagrams
    std::uint64_t quicMaxDatagramFrame = 1400; // the largest DATAGRAM frame taken
    double quicDropShare = 0;                  // share of QUIC packets dropped each way
  };

  explicit ControlServer(Options options);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds both listeners and starts serving; a listener that cannot bind fails the start.
  common::Status start();
  // Stops accepting, cuts open connections and joins the threads. Idempotent.
  void stop();

  // The ports actually bound (0 when the listener is left out).
  std::uint16_t tcpPort() const;
  std::uint16_t wsPort() const;
  // The UDP data node (null when none runs).
  UdpNode* udpNode() const;
  // The stream data node: the TCP data listener and the WebSocket data path (null when
  // neither data listener runs).
  StreamNode* streamNode() const;
  // The QUIC data node (null when none runs).
  QuicNode* quicNode() const;
  // The sessions "open" registered, shared by the data nodes (null without them).
  DataSessions* dataSessions() const;

  // Replaces the fault of an account (any carrier, the HTTPS Split control answer included)
  // for the exchanges that follow; clearFault returns to the account's own.
  void setFault(const std::string& token, const Fault& fault);
  void clearFault(const std::string& token);

  // Every request an account's token opened, in the order they arrived.
  std::vector<ServedRequest> requests() const;
  // Requests no account opened (the connection was closed unanswered).
  std::size_t unopenedCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testnode
