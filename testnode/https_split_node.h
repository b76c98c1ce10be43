// testnode/https_split_node.h
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testnode/data_sessions.h"

namespace testnode {

inline constexpr std::string_view kHttpsControlPath = "/api/v3/sync/requests";
inline constexpr std::string_view kHttpsChangesPath = "/api/v3/sync/changes";
inline constexpr std::string_view kHttpsUpdatesPath = "/api/v3/sync/updates";

// Makes a TLS server context answer a client's ALPN offer of "http/1.1" with it.
void selectHttp11(boost::asio::ssl::context& ctx);

// True when a request's Host names the node: the configured name (any letter case), or,
// with none configured, any name that is not an IP address.
bool httpsHostAllowed(std::string_view host, std::string_view expected);

// The HTTPS Split side of the TCP data listener. A TLS connection carries one of:
// - the downlink: GET /api/v3/sync/changes (sequence 1), answered 200 with an endless body
//   of stream frames, chunked or delimited by the connection's end as the session's
//   settings say; it is the session's one lane (a newer GET replaces it);
// - the uplink: POST /api/v3/sync/updates, pipelined with sequences 1, 2, 3, …, each body
//   one or more stream frames; each is answered "HTTP/1.1 204 No Content" with
//   "Content-Length: 0", in order, and what the frames ask for goes down the downlink.
// Each request carries the X-Sync headers and a proof the node checks (OpenSSL's HMAC, its
// own Base64): bad or missing headers get 400, an unknown session, a sequence out of order
// or a wrong proof 403, then the connection closes.
class HttpsSplitNode {
 public:
  struct Options {
    std::string host;  // the Host requests must name; "" = any name that is not an IP address
    std::function<void(std::string_view line)> log;
  };

  HttpsSplitNode(DataSessions& sessions, std::shared_ptr<boost::asio::ssl::context> tls, Options options);

  // One connection whose first byte starts a TLS record. The node must outlive it.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);

  // The X-Sync headers of one request, and what checking them found.
  struct SyncHeaders {
    std::string_view host, session, timestamp, sequence, proof;
  };
  struct Checked {
    Live* s = nullptr;
    int status = 0;  // 0: good, else the refusal's status
    std::string why;
  };
  Checked check(const SyncHeaders& h, std::string_view method, std::string_view path,
                std::uint64_t sequence) const;
  DataSessions& sessions() const { return sessions_; }
  void log(std::string_view line) const;

 private:
  DataSessions& sessions_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Options opts_;
};

}  // namespace testnode
