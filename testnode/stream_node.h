// testnode/stream_node.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "testnode/data_sessions.h"
#include "testnode/https_split_node.h"
#include "testnode/tcp_listener.h"

namespace testnode {

inline constexpr std::string_view kDataWSPath = "/api/v3/sync/stream";

// What the TCP data listener saw, over all sessions.
struct StreamStats {
  std::uint64_t connections = 0;    // accepted by the TCP data listener
  std::uint64_t foreignFrames = 0;  // connections closed for a frame of no session reached over streams
  std::uint64_t badLengths = 0;     // connections closed for a length of 0 or above 2 MiB
};

// The provider's stream data node: the TCP data listener, whose connections are TCP lanes
// (a stream of 4-byte length prefixes and sealed frames) or, when their first byte starts a
// TLS record, HTTPS Split (see HttpsSplitNode), and the lanes' handling for the WebSocket
// listener's data path. A connection joins the session its first frame names
// (at most 8 at once per session; a client redials a dead lane by connecting again) and is
// closed on bad input: a length of 0 or above 2 MiB, a frame of another or an unknown
// session, a frame that does not open. Answers to a frame go down the connection it came
// on; packets the forwarding TUN returns go down the lane their flow picks among the
// session's connections. Runs on the executor it is given (each connection on a strand).
class StreamNode {
 public:
  struct Options {
    std::function<void(std::string_view line)> log;
    // HTTPS Split on the TCP data listener: the TLS certificate (chain) and key in PEM; none
    // refuses TLS connections.
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    std::string httpsHost;  // the Host its requests must name ("" = any name but an address)
  };

  StreamNode(boost::asio::any_io_executor ex, DataSessions& sessions, Options options);
  ~StreamNode();
  StreamNode(const StreamNode&) = delete;
  StreamNode& operator=(const StreamNode&) = delete;

  // Loads the TLS certificate for HTTPS Split, when the options name one.
  common::Status prepare();
  // Binds the TCP data listener (synchronously, so a busy port is reported to the caller).
  // Without it the node serves only the WebSocket data path.
  common::Status listen(const boost::asio::ip::tcp::endpoint& at);
  void start();
  // Stops accepting; connections run on until their executor stops.
  void stop();
  // The TCP data listener's port (0 when there is none).
  std::uint16_t port() const;
  // The handler of the WebSocket listener's data path.
  StreamHandler laneHandler();

  // Faults for tests, from any thread but the node's own.
  // Closes the session's lane at index (in joining order among the live ones); false when
  // there is none.
  bool killLane(std::uint32_t session, std::size_t index);
  // Closes every lane of the session; returns how many.
  std::size_t killLanes(std::uint32_t session);
  // Closes the TCP data listener, so connections are refused, and opens it again on the same
  // port after d. Returns once it is closed.
  void refuseFor(std::chrono::milliseconds d);

  // Changes a session's HTTPS Split behaviour while it runs (see HttpsSettings); false when
  // there is no such session.
  bool setHttps(std::uint32_t session, const HttpsSettings& https);

  StreamStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testnode
