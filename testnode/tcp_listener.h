// testnode/tcp_listener.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "testnode/byte_stream.h"

namespace testnode {

// Called once per accepted connection; the listener closes the stream when it returns.
using StreamHandler = std::function<boost::asio::awaitable<void>(ByteStream&)>;

// "127.0.0.2:8603" or "[::1]:443" → endpoint. Port 0 asks the system for a free port.
common::Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// An accepted plain TCP connection as a stream.
std::unique_ptr<ByteStream> makeTcpStream(boost::asio::ip::tcp::socket sock);

// Opens, binds and listens; what names the listener in the error ("tcp", "ws").
common::Status openAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                            const boost::asio::ip::tcp::endpoint& at, std::string_view what);

// A plain TCP listener handing each connection to one handler.
class TcpListener {
 public:
  TcpListener(boost::asio::any_io_executor ex, StreamHandler handler);
  ~TcpListener();

  // Binds and listens (synchronously, so a busy address is reported to the caller).
  common::Status listen(const boost::asio::ip::tcp::endpoint& at);
  // Starts accepting on the executor.
  void start();
  // Stops accepting; connections already accepted run on.
  void stop();
  std::uint16_t port() const;

  struct State;  // shared with the accept loop and the connections

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testnode
