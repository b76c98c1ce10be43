// src/proxy/stack_tunnel.cpp
#include "proxy/stack_tunnel.h"

#include <stop_token>

#include "proxy/errors.h"
#include "userstack/stack.h"

namespace proxy {

namespace {

// A dial's stop and deadline from the proxy's context, for as long as the dial runs.
class DialScope {
 public:
  explicit DialScope(const Ctx& ctx) : ctx_(ctx) {
    auto src = src_;
    id_ = ctx_->afterFunc([src] { src->request_stop(); });
  }
  ~DialScope() { ctx_->stopFunc(id_); }
  DialScope(const DialScope&) = delete;
  DialScope& operator=(const DialScope&) = delete;
  userstack::Context context() const {
    return {src_->get_token(), ctx_->deadline().value_or(Clock::time_point{})};
  }

 private:
  Ctx ctx_;
  std::shared_ptr<std::stop_source> src_ = std::make_shared<std::stop_source>();
  std::uint64_t id_ = 0;
};

// The stack's dial deadline is the proxy's deadline error, so that clients hear "cannot
// connect" with the time-out's status and code.
common::Error dialError(common::Error err) {
  if (common::Is(err, userstack::ErrDeadlineExceeded)) return common::Error(ErrDeadlineExceeded, err.message());
  if (common::Is(err, userstack::ErrConnectionRefused)) return common::Error(ErrConnectionRefused, err.message());
  // The stack gave up on an unanswered connect: a time-out, as a system dial's would be.
  if (common::Is(err, userstack::ErrConnectionTimedOut)) return common::Error(common::ErrTimeout, err.message());
  return err;
}

class StackStream final : public StreamConn {
 public:
  explicit StackStream(std::shared_ptr<userstack::TcpConn> c) : c_(std::move(c)) {}
  ~StackStream() override { c_->close(); }
  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override { co_return co_await c_->readSome(buf); }
  Task<Status> writeAll(std::span<const std::uint8_t> data) override {
    auto n = co_await c_->write(data);
    if (!n) co_return std::move(n).error();
    co_return Status{};
  }
  void closeWrite() override { c_->shutdownSend(); }
  void close() override { c_->close(); }
  void setReadDeadline(Clock::time_point t) override { c_->setReadDeadline(t); }
  void setDeadline(Clock::time_point t) override { c_->setDeadline(t); }
  void clearDeadlines() override { c_->setDeadline(Clock::time_point{}); }

 private:
  std::shared_ptr<userstack::TcpConn> c_;
};

class StackDatagram final : public DatagramConn {
 public:
  explicit StackDatagram(std::shared_ptr<userstack::UdpConn> c) : c_(std::move(c)) {}
  ~StackDatagram() override { c_->close(); }
  Task<Status> send(std::span<const std::uint8_t> datagram) override {
    auto n = co_await c_->write(datagram);
    if (!n) co_return std::move(n).error();
    co_return Status{};
  }
  Task<Result<std::size_t>> receive(std::span<std::uint8_t> buf, Clock::time_point deadline) override {
    c_->setReadDeadline(deadline);
    co_return co_await c_->read(buf);
  }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<userstack::UdpConn> c_;
};

class StackTunnel final : public Tunnel {
 public:
  explicit StackTunnel(userstack::Stack& stack) : stack_(stack) {}
  std::vector<boost::asio::ip::address_v4> DNSServers() override { return stack_.DNSServers(); }
  Task<Result<StreamPtr>> DialTCP(Ctx ctx, std::string address) override {
    DialScope scope(ctx);
    const userstack::Context dialCtx = scope.context();
    auto c = co_await stack_.DialTCP(dialCtx, std::move(address));
    if (!c) co_return dialError(std::move(c).error());
    co_return StreamPtr(std::make_shared<StackStream>(std::move(*c)));
  }
  Task<Result<DatagramPtr>> DialUDP(Ctx ctx, std::string address) override {
    DialScope scope(ctx);
    const userstack::Context dialCtx = scope.context();
    auto c = co_await stack_.DialUDP(dialCtx, std::move(address));
    if (!c) co_return dialError(std::move(c).error());
    co_return DatagramPtr(std::make_shared<StackDatagram>(std::move(*c)));
  }

 private:
  userstack::Stack& stack_;
};

}  // namespace

std::shared_ptr<Tunnel> stackTunnel(userstack::Stack& stack) { return std::make_shared<StackTunnel>(stack); }

}  // namespace proxy
