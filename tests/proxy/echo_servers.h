// tests/proxy/echo_servers.h
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

namespace echo_asio = boost::asio;

// A TCP echo server on address (port chosen by the system), on its own thread.
class TcpEcho {
 public:
  // Port 0 asks the system for a free port. The acceptor is already listening when the constructor
  // ends, so port() is valid and a client may connect at once, even before the thread runs.
  explicit TcpEcho(const std::string& address)
      : acc_(io_, echo_asio::ip::tcp::endpoint(echo_asio::ip::make_address(address), 0)) {
    // The coroutine is spawned before the thread starts; run() on a context without work would
    // return immediately and nothing would be served.
    echo_asio::co_spawn(io_, accept(), echo_asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although the accept is still pending; without it join() would wait
  // forever. The suspended coroutines are destroyed later, together with io_.
  ~TcpEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  echo_asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(echo_asio::redirect_error(echo_asio::use_awaitable, ec));
      // A failed accept ends the loop for good, while connections already accepted keep being
      // served.
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
      echo_asio::co_spawn(io_, echoOne(std::move(s)), echo_asio::detached);
    }
  }
  // The socket is taken by value, so the coroutine frame owns it and closes it on return. The end
  // of the client's stream arrives as an error and ends the loop the same way. Data goes back in
  // pieces of at most 4096 bytes: a 10000-byte message needs at least three rounds.
  static echo_asio::awaitable<void> echoOne(echo_asio::ip::tcp::socket s) {
    std::array<char, 4096> buf{};
    for (;;) {
      boost::system::error_code ec;
      const auto n = co_await s.async_read_some(echo_asio::buffer(buf), echo_asio::redirect_error(echo_asio::use_awaitable, ec));
      if (ec) co_return;
      co_await echo_asio::async_write(s, echo_asio::buffer(buf.data(), n), echo_asio::redirect_error(echo_asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  echo_asio::io_context io_;
  echo_asio::ip::tcp::acceptor acc_;
  std::thread thread_;
};

// A UDP echo server on address (port chosen by the system) that records every payload.
class UdpEcho {
 public:
  // The thread starts in the body, when mu_, cv_ and got_ exist although they are declared after
  // thread_. The destructor joins it before any member goes away.
  explicit UdpEcho(const std::string& address)
      : sock_(io_, echo_asio::ip::udp::endpoint(echo_asio::ip::make_address(address), 0)) {
    echo_asio::co_spawn(io_, loop(), echo_asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  // Waits until payload has arrived; false after the timeout.
  bool waitFor(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The condition is checked before the first wait, so a payload recorded earlier counts too. A
    // datagram must equal payload as a whole; a part of it is not enough.
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& p : got_) {
        if (p == payload) return true;
      }
      return false;
    });
  }
  std::vector<std::string> received() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  echo_asio::awaitable<void> loop() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::array<char, 65536> buf{};
    for (;;) {
      echo_asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto n = co_await sock_.async_receive_from(echo_asio::buffer(buf), from,
                                                       echo_asio::redirect_error(echo_asio::use_awaitable, ec));
      // An error does not end the server: on some systems a reply to a closed port shows up as an
      // error of a later receive.
      if (ec) continue;
      {
        // The inner block releases the lock before the co_await below, so the mutex is never held
        // while the coroutine is suspended.
        std::lock_guard lk(mu_);
        got_.emplace_back(buf.data(), n);
      }
      // Recording comes before the echo, so a client that has its echo back will find the payload
      // in received().
      cv_.notify_all();
      co_await sock_.async_send_to(echo_asio::buffer(buf.data(), n), from,
                                   echo_asio::redirect_error(echo_asio::use_awaitable, ec));
    }
  }

  echo_asio::io_context io_;
  echo_asio::ip::udp::socket sock_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// SOCKS5 request address fields.
inline std::string socksAddrV4(const std::string& dotted, std::uint16_t port) {
  const auto b = echo_asio::ip::make_address_v4(dotted).to_bytes();
  std::string out("\x01", 1);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}
// The name is preceded by its length in one byte, so it may have at most 255 bytes. "a.test" with
// port 443 gives 03 06, the six letters, then 01 bb.
inline std::string socksAddrName(const std::string& name, std::uint16_t port) {
  std::string out("\x03", 1);
  out.push_back(static_cast<char>(name.size()));
  out += name;
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

// A blocking SOCKS5 client: greeting, then the request; the reply is read by the caller.
inline echo_asio::ip::tcp::socket socksGreet(echo_asio::io_context& io, int proxyPort) {
  echo_asio::ip::tcp::socket s(io);
  s.connect(echo_asio::ip::tcp::endpoint(echo_asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(proxyPort)));
  // The explicit length 3 keeps the final zero byte, at which a plain literal would end. The bytes
  // offer one method, no authentication.
  echo_asio::write(s, echo_asio::buffer(std::string("\x05\x01\x00", 3)));
  std::array<char, 2> method{};
  // The chosen method is not checked; reading it leaves the stream at the start of the next reply.
  echo_asio::read(s, echo_asio::buffer(method));
  return s;
}
// An error is not reported: the result is just shorter than n, so callers find a broken connection
// by comparing contents.
inline std::string readN(echo_asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  const auto got = echo_asio::read(s, echo_asio::buffer(out), ec);
  out.resize(got);
  return out;
}
// CONNECT through the proxy; the 10-byte reply is stored in reply.
inline echo_asio::ip::tcp::socket socksConnect(echo_asio::io_context& io, int proxyPort, const std::string& addr,
                                               std::string& reply) {
  // Version, CONNECT and a reserved zero precede the address. The 10 bytes read are a 4-byte
  // header, an IPv4 address and a port; if the proxy closes early, reply is shorter and differs
  // from socksOK().
  auto s = socksGreet(io, proxyPort);
  echo_asio::write(s, echo_asio::buffer(std::string("\x05\x01\x00", 3) + addr));
  reply = readN(s, 10);
  return s;
}
inline std::string socksOK() { return std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10); }

// One echo round over a relayed connection: what came back, "" when the connection ended.
inline std::string echoRound(echo_asio::ip::tcp::socket& s, const std::string& text) {
  boost::system::error_code ec;
  echo_asio::write(s, echo_asio::buffer(text), ec);
  if (ec) return "";
  return readN(s, text.size());
}

// Reads up to n bytes (fewer when the peer ends first) within the timeout, driving io;
// nullopt when the time ran out.
inline std::optional<std::string> readWithin(echo_asio::io_context& io, echo_asio::ip::tcp::socket& s, std::size_t n,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The read writes into these locals by reference, so its handler must have run before the
  // function returns. The caller's io should have no other pending work, or run_for lasts the
  // whole timeout.
  std::string out(n, '\0');
  bool done = false;
  std::size_t got = 0;
  echo_asio::async_read(s, echo_asio::buffer(out), [&](boost::system::error_code, std::size_t k) {
    done = true;
    got = k;
  });
  // A context that has run out of work stays stopped, and run_for would return at once without
  // this.
  io.restart();
  io.run_for(timeout);
  if (!done) {
    // Cancelling only queues the handler; the second run delivers it while out, done and got still
    // exist.
    s.cancel();
    io.restart();
    io.run();
    return std::nullopt;
  }
  // The error code is ignored, so a peer that closes without sending gives an empty string, which
  // is distinct from nullopt.
  out.resize(got);
  return out;
}

// One datagram within the timeout; nullopt when none came.
inline std::optional<std::string> recvWithin(echo_asio::io_context& io, echo_asio::ip::udp::socket& s,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string out(65536, '\0');
  bool done = false;
  boost::system::error_code err;
  std::size_t got = 0;
  s.async_receive(echo_asio::buffer(out), [&](boost::system::error_code ec, std::size_t k) {
    done = true;
    err = ec;
    got = k;
  });
  io.restart();
  io.run_for(timeout);
  if (!done) {
    // As in readWithin, the cancelled handler has to run before the locals it refers to are gone.
    s.cancel();
    io.restart();
    io.run();
    return std::nullopt;
  }
  if (err) return std::nullopt;
  out.resize(got);
  return out;
}

}  // namespace proxytest
