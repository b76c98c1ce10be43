// testnode/ws_listener.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "testnode/tcp_listener.h"

namespace testnode {

// A WebSocket-over-TLS listener. Each upgrade's path picks a handler; the binary messages
// of the connection reach it as one byte stream. Unknown paths get 404.
class WsListener {
 public:
  explicit WsListener(boost::asio::any_io_executor ex);
  ~WsListener();

  // Both files in PEM; the certificate file may hold the chain.
  common::Status useCertificate(const std::filesystem::path& certFile,
                                const std::filesystem::path& keyFile);
  // Before start().
  void route(std::string path, StreamHandler handler);
  common::Status listen(const boost::asio::ip::tcp::endpoint& at);
  void start();
  void stop();
  std::uint16_t port() const;

  struct State;  // shared with the accept loop and the connections

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testnode
