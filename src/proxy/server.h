// src/proxy/server.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/conn.h"
#include "proxy/dns.h"
#include "proxy/policy.h"

namespace proxy {

using LogFunc = std::function<void(std::string_view line)>;

struct Config {
  int FirstPort = 0;                       // < 1: 1080
  int LastPort = 0;                        // < 1: 1099
  int PreferredPort = 0;                   // 0: none
  Clock::duration PreferredRetry{0};       // exactly 0: 3 s
  std::shared_ptr<DirectDialer> Direct;    // absent: the system dialer
  Clock::duration TunnelWait{0};           // <= 0: 10 s
  Clock::duration DNSCacheTTL{0};          // < 1 ns: 60 s
  LogFunc Logf;                            // absent: silent
  std::function<Clock::time_point()> Now;  // the resolver's clock; absent: the steady clock
};

// Things to close together; an item added after closeAll is closed at once.
class closers {
 public:
  void add(std::function<void()> closeFn);
  void closeAll();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> list_;
  bool done_ = false;
};

// A connection read through a buffer that was used to look at its first bytes.
class bufferedConn : public StreamConn, public std::enable_shared_from_this<bufferedConn> {
 public:
  explicit bufferedConn(std::shared_ptr<TcpConn> c) : conn_(std::move(c)) {}
  // The first byte without consuming it.
  Task<Result<std::uint8_t>> peekByte();
  // Gives bytes back to the front of the buffer (read ahead by a parser).
  void unread(std::span<const std::uint8_t> bytes);
  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override;
  Task<Status> writeAll(std::span<const std::uint8_t> data) override { return conn_->writeAll(data); }
  void closeWrite() override { conn_->closeWrite(); }
  void close() override { conn_->close(); }
  void setReadDeadline(Clock::time_point at) override { conn_->setReadDeadline(at); }
  void setDeadline(Clock::time_point at) override { conn_->setDeadline(at); }
  void clearDeadlines() override { conn_->clearDeadlines(); }
  std::shared_ptr<TcpConn> raw() const { return conn_; }

 private:
  std::shared_ptr<TcpConn> conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// What serve hands to a front end for one client connection.
struct connRecord {
  Ctx ctx;
  std::function<void()> cancel;
  std::shared_ptr<bufferedConn> conn;
  std::shared_ptr<closers> cl;
};

// One Attach: the tunnel, its policy and the connections bound to it.
struct tunnelEntry {
  std::shared_ptr<Tunnel> tunnel;
  // The tunnel's resolvers, read once at Attach: a connection that is not bound to the
  // tunnel must not call into it, since it may be gone once detached.
  std::vector<boost::asio::ip::address_v4> dns;
  PolicyPtr policy;
  Ctx ctx;
  std::mutex mu;
  std::condition_variable released;
  bool closed = false;
  int bound = 0;
  void close();
};

struct Dialed {
  StreamPtr conn;
  std::function<void()> release;
};
struct DialedUDP {
  DatagramPtr conn;
  std::function<void()> release;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Makes tunnel and policy current; the returned function detaches them (once) and returns
  // when no connection uses the tunnel any more. Attach, detach and Close block: never call
  // them from the server's own executor.
  std::function<void()> Attach(std::shared_ptr<Tunnel> tunnel, PolicyPtr policy);
  Status Close();

  // For the front ends.
  Task<Result<Dialed>> dialTCP(Ctx ctx, std::function<void()> onCancel, std::string host, std::uint16_t port);
  Task<Result<DialedUDP>> dialUDP(Ctx ctx, std::function<void()> onCancel, std::string host, std::uint16_t port);
  void logf(std::string_view line) const;
  boost::asio::any_io_executor executor() const { return ex_; }

  // Internal, public for ListenContext and the tests.
  struct bound {
    std::shared_ptr<tunnelEntry> entry;
    std::function<void()> release;
  };
  Task<Result<std::shared_ptr<tunnelEntry>>> acquire(Ctx ctx);
  Task<Result<bound>> acquireBound(Ctx ctx, std::function<void()> onCancel);
  // Connections waiting for a tunnel to be attached right now.
  int tunnelWaiters() const { return waiters_.load(); }
  Server(boost::asio::any_io_executor ex, Config cfg, boost::asio::ip::tcp::acceptor ln, int port);
  void start();

 private:
  Task<void> acceptLoop();
  Task<void> serve(std::shared_ptr<TcpConn> conn);
  Task<Result<std::vector<boost::asio::ip::address_v4>>> addrsFor(Ctx ctx, const std::shared_ptr<Tunnel>& t,
                                                                  const struct target& tg);
  // Whether a target leaves directly by the policy and the tunnel's resolvers of the moment.
  bool directNow(const struct target& t);
  void taskDone();

  boost::asio::any_io_executor ex_;
  Config cfg_;
  boost::asio::ip::tcp::acceptor ln_;
  int port_;
  std::shared_ptr<DirectDialer> direct_;
  resolver resolver_;
  Ctx ctx_;
  std::once_flag closeOnce_;
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::shared_ptr<tunnelEntry> cur_;
  PolicyPtr policy_;
  Ctx changed_;
  bool closed_ = false;
  std::atomic<int> waiters_{0};

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int tasks_ = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// Chooses the port, listens on 127.0.0.1 and starts accepting. ctx bounds only the port
// search. Connections run on strands of the calling coroutine's executor.
Task<Result<ServerPtr>> ListenContext(Ctx ctx, Config cfg);

// Copies both ways until both directions end; a clean end half-closes the other side.
Task<void> relay(StreamPtr a, StreamPtr b);

// The front ends (http.cpp, socks.cpp).
Task<void> serveHTTP(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec);
Task<void> serveSOCKS(std::shared_ptr<Server> s, std::shared_ptr<connRecord> rec);

}  // namespace proxy
