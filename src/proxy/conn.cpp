// src/proxy/conn.cpp
#include "proxy/conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <charconv>

#include "common/net.h"
#include "proxy/errors.h"

namespace proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using asio::ip::udp;

bool splitDialAddress(const std::string& address, std::string& host, std::uint16_t& port) {
  const auto hp = common::splitHostPort(address);
  if (!hp) return false;
  unsigned v = 0;
  const auto* end = hp->port.data() + hp->port.size();
  auto [p, ec] = std::from_chars(hp->port.data(), end, v);
  if (ec != std::errc() || p != end || v > 65535 || hp->port.empty()) return false;
  host = std::string(hp->host);
  port = static_cast<std::uint16_t>(v);
  return true;
}

TcpConn::TcpConn(tcp::socket sock)
    : sock_(std::move(sock)),
      readDl_(sock_.get_executor(), [this] { error_code ec; sock_.cancel(ec); }),
      writeDl_(sock_.get_executor(), [this] { error_code ec; sock_.cancel(ec); }) {}

TcpConn::~TcpConn() = default;

Task<Result<std::size_t>> TcpConn::readSome(std::span<std::uint8_t> buf) {
  if (readDl_.expired()) co_return common::Error(common::ErrTimeout, "read: i/o timeout");
  error_code ec;
  const std::size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (n > 0) co_return n;
  if (ec == asio::error::eof) co_return common::Error(common::ErrEOF);
  if (readDl_.expired()) co_return common::Error(common::ErrTimeout, "read: i/o timeout");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    co_return common::Error(common::ErrClosed);
  }
  co_return common::ioError(ec, nullptr, "read");
}

Task<Status> TcpConn::writeAll(std::span<const std::uint8_t> data) {
  if (writeDl_.expired()) co_return common::Error(common::ErrTimeout, "write: i/o timeout");
  error_code ec;
  co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Status{};
  if (writeDl_.expired()) co_return common::Error(common::ErrTimeout, "write: i/o timeout");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    co_return common::Error(common::ErrClosed);
  }
  co_return common::ioError(ec, nullptr, "write");
}

void TcpConn::closeWrite() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->sock_.shutdown(tcp::socket::shutdown_send, ec);
  });
}

void TcpConn::close() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    // A reset asked for elsewhere wins over a clean close that reaches the socket first.
    if (self->reset_ && self->sock_.is_open()) self->sock_.set_option(asio::socket_base::linger(true, 0), ec);
    self->sock_.close(ec);
  });
}

void TcpConn::closeWithReset() {
  reset_ = true;
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    if (self->sock_.is_open()) self->sock_.set_option(asio::socket_base::linger(true, 0), ec);
    self->sock_.close(ec);
  });
}

void TcpConn::setReadDeadline(Clock::time_point at) {
  if (at == Clock::time_point{}) {
    readDl_.clear();
  } else {
    readDl_.set(at);
  }
}

void TcpConn::setDeadline(Clock::time_point at) {
  setReadDeadline(at);
  if (at == Clock::time_point{}) {
    writeDl_.clear();
  } else {
    writeDl_.set(at);
  }
}

void TcpConn::clearDeadlines() {
  readDl_.clear();
  writeDl_.clear();
}

Task<Status> UdpConn::send(std::span<const std::uint8_t> datagram) {
  error_code ec;
  co_await sock_.async_send(asio::buffer(datagram.data(), datagram.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::ioError(ec, nullptr, "write");
  co_return Status{};
}

Task<Result<std::size_t>> UdpConn::receive(std::span<std::uint8_t> buf, Clock::time_point deadline) {
  common::ConnDeadline dl(sock_.get_executor(), [this] { error_code ec; sock_.cancel(ec); });
  dl.set(deadline);
  if (dl.expired()) co_return common::Error(common::ErrTimeout, "read: i/o timeout");
  for (;;) {
    error_code ec;
    const std::size_t n = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return n;
    if (dl.expired()) co_return common::Error(common::ErrTimeout, "read: i/o timeout");
    // An ICMP error from an earlier datagram is not the end of this socket.
    if (ec == asio::error::connection_refused) continue;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return common::Error(common::ErrClosed);
    }
    co_return common::ioError(ec, nullptr, "read");
  }
}

void UdpConn::close() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->sock_.close(ec);
  });
}

namespace {

void setKeepAlive(tcp::socket& s, Clock::duration every) {
  error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(every).count());
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
#else
  (void)secs;
#endif
}

}  // namespace

Task<Result<StreamPtr>> SystemDialer::DialContext(Ctx ctx, std::string network, std::string address) {
  if (network != "tcp4") co_return common::Errorf("dial {}: unknown network {}", network, network);
  std::string host;
  std::uint16_t port = 0;
  if (!splitDialAddress(address, host, port)) {
    co_return common::Errorf("dial tcp4 {}: address {}: missing port in address", address, address);
  }
  auto ex = co_await asio::this_coro::executor;
  auto dctx = Context::withTimeout(ctx, timeout_, ex);
  // Shared with the cancel function, which may be posted from another thread and run after
  // this coroutine has returned.
  struct dialing {
    explicit dialing(const asio::any_io_executor& e) : resolver(e), sock(e) {}
    tcp::resolver resolver;
    tcp::socket sock;
  };
  const auto st = std::make_shared<dialing>(ex);
  tcp::resolver& resolver = st->resolver;
  tcp::socket& sock = st->sock;
  const auto stopID = dctx->afterFunc([st, ex] {
    asio::dispatch(ex, [st] {
      st->resolver.cancel();
      error_code ec;
      st->sock.close(ec);
    });
  });
  struct Unregister {
    Ctx c;
    std::uint64_t id;
    ~Unregister() { c->stopFunc(id); }
  } unregister{dctx, stopID};
  const auto ctxError = [&](const std::string& what) -> common::Error {
    if (common::Is(dctx->err(), ErrDeadlineExceeded)) {
      return common::Error(common::ErrTimeout, fmt::format("dial tcp4 {}: i/o timeout", what));
    }
    return common::Error::wrapping(dctx->err(), fmt::format("dial tcp4 {}: operation was canceled", what));
  };
  error_code ec;
  auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (dctx->done()) co_return ctxError(address);
  if (ec) {
    co_return common::Errorf("dial tcp4: lookup {}: {}", host,
                             ec == asio::error::host_not_found ? "no such host" : common::sysMessage(ec));
  }
  tcp::endpoint last;
  for (const auto& entry : results) {
    last = entry.endpoint();
    if (dctx->done()) break;
    sock.close(ec);
    co_await sock.async_connect(last, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !dctx->done()) {
      setKeepAlive(sock, keepAlive_);
      co_return StreamPtr(std::make_shared<TcpConn>(std::move(sock)));
    }
  }
  const auto addr = common::joinHostPort(last.address().to_string(), last.port());
  if (dctx->done()) co_return ctxError(addr);
  const std::string text = fmt::format("dial tcp4 {}: connect: {}", addr, common::sysMessage(ec));
  if (ec == asio::error::connection_refused) co_return common::Error(ErrConnectionRefused, text);
  if (ec == asio::error::timed_out) co_return common::Error(common::ErrTimeout, text);
  co_return common::Error(text);
}

Task<Result<DatagramPtr>> SystemDialer::DialContextUDP(Ctx ctx, std::string network, std::string address) {
  if (network != "udp4") co_return common::Errorf("dial {}: unknown network {}", network, network);
  std::string host;
  std::uint16_t port = 0;
  if (!splitDialAddress(address, host, port)) {
    co_return common::Errorf("dial udp4 {}: address {}: missing port in address", address, address);
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared with the cancel function, which may run after this coroutine has returned.
  const auto res = std::make_shared<udp::resolver>(ex);
  udp::resolver& resolver = *res;
  const auto stopID = ctx->afterFunc([res, ex] { asio::dispatch(ex, [res] { res->cancel(); }); });
  error_code ec;
  auto results = co_await resolver.async_resolve(udp::v4(), host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  ctx->stopFunc(stopID);
  if (ctx->done()) co_return common::Error::wrapping(ctx->err(), fmt::format("dial udp4 {}: operation was canceled", address));
  if (ec || results.empty()) {
    co_return common::Errorf("dial udp4: lookup {}: {}", host,
                             ec == asio::error::host_not_found || !ec ? "no such host" : common::sysMessage(ec));
  }
  udp::socket sock(ex);
  sock.open(udp::v4(), ec);
  if (!ec) sock.connect(results.begin()->endpoint(), ec);
  if (ec) co_return common::Errorf("dial udp4 {}: {}", address, common::sysMessage(ec));
  co_return DatagramPtr(std::make_shared<UdpConn>(std::move(sock)));
}

}  // namespace proxy
