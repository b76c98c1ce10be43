// src/common/async.cpp
#include "common/async.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "common/net.h"

namespace common {

// Gives coroutine socket code its timeouts, its error texts and a TCP dialer that uses both.
// ConnDeadline keeps its state in a shared_ptr that the pending timer handler also holds, so a
// handler that runs after the owner is gone still finds valid memory and sees alive as false. An
// expiring deadline cancels the pending operation through onExpire, and callers then ask expired()
// to tell a timeout from another failure.
struct ConnDeadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::function<void()> onExpire;
  std::uint64_t generation = 0;
  bool expired = false;
  bool armed = false;
  Clock::time_point at{};
  bool alive = true;
};

ConnDeadline::ConnDeadline(asio::any_io_executor ex, std::function<void()> onExpire)
    : st_(std::make_shared<State>(std::move(ex))) {
  st_->onExpire = std::move(onExpire);
}

ConnDeadline::~ConnDeadline() {
  st_->alive = false;
  st_->timer.cancel();
}

// Moving the timer cancels the old wait, but a handler already queued still arrives without an
// error. The generation catches it: after two calls the first handler holds 1, the state says 2,
// and it returns.
void ConnDeadline::set(Clock::time_point at) {
  const auto gen = ++st_->generation;
  st_->expired = false;
  st_->armed = true;
  st_->at = at;
  st_->timer.expires_at(at);
  st_->timer.async_wait([st = st_, gen](const boost::system::error_code& ec) {
    // A stale or cancelled wait must not fire: the deadline was moved or the owner is gone.
    if (ec || !st->alive || st->generation != gen) return;
    st->expired = true;
    if (st->onExpire) st->onExpire();
  });
}

void ConnDeadline::clear() {
  ++st_->generation;
  st_->expired = false;
  st_->armed = false;
  st_->timer.cancel();
}

bool ConnDeadline::expired() const {
  // A deadline set in the past counts at once, before its timer has run.
  return st_->expired || (st_->armed && Clock::now() >= st_->at);
}

// Lowers the first letter unless a second capital follows: "Connection refused" becomes
// "connection refused", while a text starting with "SSL" stays.
std::string sysMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // System texts read in lower case inside our messages: "connection refused".
  if (m.size() > 1 && m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

Error ioError(const boost::system::error_code& ec, const ConnDeadline* deadline,
              std::string_view op) {
  // Tested first, because an expired deadline cancels the operation and its error code would
  // otherwise read as ErrCanceled.
  if (deadline && deadline->expired()) return Error(ErrTimeout, fmt::format("{}: i/o timeout", op));
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::operation_aborted) return Error(ErrCanceled, fmt::format("{}: operation canceled", op));
  return Errorf("{}: {}", op, sysMessage(ec));
}

Task<Result<asio::ip::tcp::socket>> dialTCP(std::string host, std::uint16_t port,
                                            Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket sock(ex);
  // Declared after the resolver and the socket, so it is destroyed before them and its callback
  // can't reach them once they are gone.
  ConnDeadline deadline(ex, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  deadline.setAfter(timeout);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (deadline.expired()) co_return Errorf("dial tcp {}: i/o timeout", joinHostPort(host, port));
    co_return Errorf("dial tcp: lookup {}: {}", host,
                     ec == asio::error::host_not_found ? "no such host" : sysMessage(ec));
  }
  asio::ip::tcp::endpoint last;
  for (const auto& entry : results) {
    last = entry.endpoint();
    if (deadline.expired()) break;
    // A socket that failed to connect is closed so that the next attempt opens it afresh, perhaps
    // for another address family.
    sock.close(ec);
    co_await sock.async_connect(last, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(sock);
  }
  const auto addr = joinHostPort(last.address().to_string(), last.port());
  if (deadline.expired()) co_return Error(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", addr));
  // Names the last address tried and its error; earlier failures are dropped.
  co_return Errorf("dial tcp {}: connect: {}", addr, sysMessage(ec));
}

void CancelScope::cancel() {
  // Set before the signal, so handlers that run inside emit() already see cancelled() as true.
  cancelled_ = true;
  sig_.emit(asio::cancellation_type::terminal);
}

asio::thread_pool& blockingPool() {
  // Built on first use and shared by the process. With four threads, a fifth blocking job waits
  // for one to finish.
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace common
