// testnode/ws_listener.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "testnode/tcp_listener.h"

namespace testnode {

// One plain HTTP request on the listener (not an upgrade).
struct HttpCall {
  std::string method, target, host, remote;
  std::vector<std::uint8_t> body;
};
// Its answer: status 0 closes the connection without one.
struct HttpAnswer {
  int status = 0;
  std::vector<std::uint8_t> body;
};
using HttpHandler = std::function<boost::asio::awaitable<HttpAnswer>(const HttpCall&)>;

// A WebSocket-over-TLS listener. Each upgrade's path picks a handler; the binary messages
// of the connection reach it as one byte stream. Plain requests go to the HTTP handler of
// their path, answered with the body as application/octet-stream and the connection closed.
// Unknown paths get 404.
class WsListener {
 public:
  explicit WsListener(boost::asio::any_io_executor ex);
  ~WsListener();

  // Both files in PEM; the certificate file may hold the chain.
  common::Status useCertificate(const std::filesystem::path& certFile,
                                const std::filesystem::path& keyFile);
  // Before start().
  void route(std::string path, StreamHandler handler);
  void routeHttp(std::string path, HttpHandler handler);
  common::Status listen(const boost::asio::ip::tcp::endpoint& at);
  void start();
  void stop();
  std::uint16_t port() const;

  struct State;  // shared with the accept loop and the connections

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testnode
