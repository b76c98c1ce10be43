// testnode/tcp_listener.cpp
#include "testnode/tcp_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async.h"
#include "common/net.h"
#include "common/text.h"

namespace testnode {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;
using common::Status;

namespace {

// Reads and writes hand errors back as values instead of throwing. The deadline callback closes
// the socket, which ends a pending read or write with an error. It holds a pointer to this object,
// so a stream must stay where it was built.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket sock)
      : sock_(std::move(sock)), deadline_(sock_.get_executor(), [this] {
          boost::system::error_code ignored;
          sock_.close(ignored);
        }) {
    boost::system::error_code ec;
    // The peer is named now because a closed socket can no longer tell it, and errors after a
    // close still print it. On failure the name stays empty.
    const auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = common::joinHostPort(r.address().to_string(), r.port());
  }

  asio::awaitable<Status> readExactly(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    // Completes only with the whole buffer filled; a peer that closes earlier gives an end-of-file
    // error, not a short count.
    co_await asio::async_read(sock_, asio::buffer(buf.data(), buf.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "read tcp " + remote_);
    co_return Status{};
  }

  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    const std::size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "read tcp " + remote_);
    co_return n;
  }

  asio::awaitable<Status> write(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "write tcp " + remote_);
    co_return Status{};
  }

  asio::awaitable<void> close() override {
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    co_return;
  }

  void abort() override {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  void setDeadline(std::chrono::steady_clock::time_point at) override { deadline_.set(at); }
  std::string carrier() const override { return "tcp"; }
  std::string remote() const override { return remote_; }

 private:
  tcp::socket sock_;
  common::ConnDeadline deadline_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<ByteStream> makeTcpStream(tcp::socket sock) { return std::make_unique<TcpStream>(std::move(sock)); }

// The accept loop and each connection hold it by shared pointer, so the acceptor and the handler
// outlive the TcpListener while a coroutine still uses them.
struct TcpListener::State {
  State(asio::any_io_executor ex, StreamHandler h) : acceptor(std::move(ex)), handler(std::move(h)) {}
  tcp::acceptor acceptor;
  StreamHandler handler;
};

namespace {

asio::awaitable<void> serveConnection(std::shared_ptr<TcpListener::State> st, tcp::socket sock) {
  TcpStream stream(std::move(sock));
  co_await st->handler(stream);
  co_await stream.close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TcpListener::State> st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // stop() can close the acceptor while an accept is pending, which aborts it, or after one has
    // completed but before this line runs. The is_open check catches the second case, and the
    // socket just accepted is dropped.
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) continue;  // a connection that died in the backlog
    asio::co_spawn(st->acceptor.get_executor(), serveConnection(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

common::Result<tcp::endpoint> parseListenAddress(std::string_view text) {
  // The last colon splits, so the colons of an IPv6 host stay in the host: "[::1]:443" gives
  // "[::1]" and "443", and the brackets are then taken off.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return common::Errorf("listen address {}: missing port", text);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  // Five digits at most keep the sum below at 99999 or less, so it can't overflow; 70000 gets
  // through the loop and fails the range check.
  if (portText.empty() || portText.size() > 5) return common::Errorf("listen address {}: bad port", text);
  for (char c : portText) {
    if (c < '0' || c > '9') return common::Errorf("listen address {}: bad port", text);
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return common::Errorf("listen address {}: bad port", text);
  boost::system::error_code ec;
  // Only literal addresses are taken, names are not resolved, and an empty host as in ":443" fails
  // here.
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return common::Errorf("listen address {}: not an IP address", text);
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

Status openAcceptor(tcp::acceptor& a, const tcp::endpoint& at, std::string_view what) {
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. Address reuse
  // must be set before bind to have an effect on it.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return common::Errorf("listen {} {}: {}", what,
                          common::joinHostPort(at.address().to_string(), at.port()),
                          common::sysMessage(ec));
  }
  return {};
}

TcpListener::TcpListener(asio::any_io_executor ex, StreamHandler handler)
    : st_(std::make_shared<State>(std::move(ex), std::move(handler))) {}

TcpListener::~TcpListener() { stop(); }

Status TcpListener::listen(const tcp::endpoint& at) { return openAcceptor(st_->acceptor, at, "tcp"); }

void TcpListener::start() {
  // listen() must have succeeded first: on an acceptor that isn't open the loop ends at its first
  // accept.
  asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_), asio::detached);
}

void TcpListener::stop() {
  // Posted so that the close runs on the acceptor's executor, whichever thread calls. The captured
  // state keeps the acceptor alive when the call comes from the destructor.
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
}

std::uint16_t TcpListener::port() const {
  boost::system::error_code ec;
  const auto ep = st_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace testnode
