// src/userstack/tcp_conn.cpp
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "userstack/core.h"

namespace userstack {

namespace asio = boost::asio;
using detail::LwipLoop;
using detail::TcpCore;
using detail::Waiter;
using SizeResult = common::Result<std::size_t>;

namespace detail {

namespace {

common::Error lwipError(err_t err, bool connected) {
  switch (err) {
    case ERR_RST:
      return connected ? common::Error(ErrConnectionReset) : common::Error(ErrConnectionRefused);
    case ERR_ABRT:
      return common::Error(ErrConnectionTimedOut);
    case ERR_CLSD:
      return common::Error(common::ErrClosed);
    case ERR_RTE:
      return common::Error("no route to host");
    case ERR_MEM:
      return common::Error("userstack: out of memory");
    default:
      return common::Errorf("userstack: lwip error {}", static_cast<int>(err));
  }
}

asio::ip::address_v4 fromNet(std::uint32_t netOrder) { return asio::ip::address_v4(lwip_ntohl(netOrder)); }

}  // namespace

TcpCore::TcpCore(std::weak_ptr<StackCore> stack)
    : stack_(std::move(stack)),
      connectDeadline_(LwipLoop::get().context()),
      readDeadline_(LwipLoop::get().context()),
      writeDeadline_(LwipLoop::get().context()) {}

TcpCore::~TcpCore() {
  // Only reached with the pcb gone: the stack's registry holds us while lwIP does. What
  // was never read goes back to lwIP on its own thread.
  if (!rx_.empty()) {
    LwipLoop::get().post([rx = std::move(rx_)] {
      for (const auto& piece : rx)
        if (piece.head != nullptr) pbuf_free(piece.head);
    });
  }
}

void TcpCore::startConnect(Waiter<common::Status> w, ip4_addr_t dest, std::uint16_t port,
                           Clock::time_point deadline) {
  auto stack = stack_.lock();
  if (!stack || !stack->attached() || closed_) return w.complete(common::Error(common::ErrClosed));
  connectW_ = std::move(w);
  pcb_ = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb_ == nullptr) return fail(common::Error("userstack: out of memory"));
  tcp_arg(pcb_, this);
  tcp_err(pcb_, &TcpCore::onError);
  tcp_recv(pcb_, &TcpCore::onRecv);
  tcp_sent(pcb_, &TcpCore::onSent);
  tcp_nagle_disable(pcb_);
  stack->track(shared_from_this());
  if (err_t e = tcp_bind(pcb_, &stack->local(), 0); e != ERR_OK) return fail(lwipError(e, false));
  if (err_t e = tcp_connect(pcb_, &dest, port, &TcpCore::onConnected); e != ERR_OK)
    return fail(lwipError(e, false));
  localIp_ = ip4_addr_get_u32(&pcb_->local_ip);
  localPort_ = pcb_->local_port;
  remoteIp_ = ip4_addr_get_u32(&dest);
  remotePort_ = port;
  if (deadline != Clock::time_point{}) {
    connectDeadline_.at = deadline;
    connectDeadline_.timer.expires_at(deadline);
    connectDeadline_.timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->failConnect(0, common::Error(ErrDeadlineExceeded));
      LwipLoop::get().afterWork();
    });
  }
}

void TcpCore::failConnect(std::uint64_t id, const common::Error& err) {
  if (!connectW_ || (id != 0 && id != connectW_.id())) return;
  fail(err);
}

err_t TcpCore::onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* self = static_cast<TcpCore*>(arg);
  if (self == nullptr) return ERR_OK;
  self->connected_ = true;
  self->connectDeadline_.timer.cancel();
  self->connectW_.complete({});
  return ERR_OK;
}

void TcpCore::onError(void* arg, err_t err) {
  auto* self = static_cast<TcpCore*>(arg);
  if (self == nullptr) return;
  self->pcb_ = nullptr;  // lwIP has freed it
  self->fail(lwipError(err, self->connected_));
}

err_t TcpCore::onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* self = static_cast<TcpCore*>(arg);
  if (self == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    self->eof_ = true;
  } else {
    for (struct pbuf* q = p; q != nullptr; q = q->next)
      self->rx_.push_back({q, q->next == nullptr ? p : nullptr});
  }
  self->serveRead();
  return ERR_OK;
}

err_t TcpCore::onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpCore*>(arg);
  if (self == nullptr) return ERR_OK;
  auto keep = self->shared_from_this();
  self->serveWrite();
  // A failed write aborts the pcb, which lwIP must hear from its own callback.
  return self->pcb_ == nullptr ? ERR_ABRT : ERR_OK;
}

// Ends the connection with err: the pcb goes (with RST if it is still there) and every
// pending call learns why.
void TcpCore::fail(common::Error err) {
  auto keep = shared_from_this();
  if (!err_) err_ = err;
  release();
  // Unread data stays readable before the error; pbufs are only freed on this thread.
  connectW_.complete(err);
  readW_.complete(err);
  writeW_.complete(err);
}

void TcpCore::release() {
  auto keep = shared_from_this();
  connectDeadline_.timer.cancel();
  readDeadline_.timer.cancel();
  writeDeadline_.timer.cancel();
  if (pcb_ != nullptr) {
    tcp_arg(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  if (auto stack = stack_.lock()) stack->untrack(this);
}

void TcpCore::startRead(Waiter<SizeResult> w, std::span<std::uint8_t> buf) {
  if (closed_) return w.complete(common::Error(common::ErrClosed));
  if (readW_) return w.complete(common::Error("userstack: a read is already pending"));
  if (readDeadline_.passed()) return w.complete(common::Error(common::ErrTimeout));
  readW_ = std::move(w);
  readBuf_ = buf;
  serveRead();
  if (readW_) armRead();
}

void TcpCore::serveRead() {
  if (!readW_) return;
  if (!rx_.empty() || readBuf_.empty()) {
    std::size_t done = 0;
    while (done < readBuf_.size() && !rx_.empty()) {
      const RxPiece piece = rx_.front();
      const std::size_t left = piece.q->len - rxOffset_;
      const std::size_t n = std::min(left, readBuf_.size() - done);
      std::memcpy(readBuf_.data() + done, static_cast<const std::uint8_t*>(piece.q->payload) + rxOffset_, n);
      done += n;
      rxOffset_ += n;
      if (rxOffset_ == piece.q->len) {
        rx_.pop_front();
        if (piece.head != nullptr) pbuf_free(piece.head);
        rxOffset_ = 0;
      }
    }
    // The window reopens only as the reader takes the bytes.
    for (std::size_t left = done; pcb_ != nullptr && left > 0;) {
      const auto n = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
      tcp_recved(pcb_, n);
      left -= n;
    }
    readDeadline_.timer.cancel();
    return readW_.complete(done);
  }
  if (err_) return readW_.complete(*err_);
  if (eof_) return readW_.complete(common::Error(common::ErrEOF));
}

void TcpCore::startWrite(Waiter<SizeResult> w, common::ByteView data) {
  if (closed_) return w.complete(common::Error(common::ErrClosed));
  if (err_) return w.complete(*err_);
  if (sendShut_ || pcb_ == nullptr)
    return w.complete(common::Error(common::ErrClosed, "write after the sending side was shut down"));
  if (writeW_) return w.complete(common::Error("userstack: a write is already pending"));
  if (writeDeadline_.passed()) return w.complete(common::Error(common::ErrTimeout));
  writeW_ = std::move(w);
  writeBuf_ = data;
  written_ = 0;
  serveWrite();
  if (writeW_) armWrite();
}

void TcpCore::serveWrite() {
  if (!writeW_ || pcb_ == nullptr) return;
  while (written_ < writeBuf_.size()) {
    const std::size_t left = writeBuf_.size() - written_;
    const std::size_t n = std::min<std::size_t>({left, tcp_sndbuf(pcb_), 0xFFFF});
    if (n == 0) break;
    const u8_t flags = TCP_WRITE_FLAG_COPY | (n < left ? TCP_WRITE_FLAG_MORE : 0);
    const err_t e = tcp_write(pcb_, writeBuf_.data() + written_, static_cast<u16_t>(n), flags);
    if (e == ERR_MEM) break;  // the queue is full: onSent resumes
    if (e != ERR_OK) return fail(lwipError(e, true));
    written_ += n;
  }
  tcp_output(pcb_);
  if (written_ == writeBuf_.size()) finishWrite(written_);
}

void TcpCore::finishWrite(SizeResult r) {
  writeDeadline_.timer.cancel();
  writeW_.complete(std::move(r));
  if (sendShut_ && pcb_ != nullptr) tcp_shutdown(pcb_, 0, 1);
}

void TcpCore::armWrite() {
  if (writeDeadline_.at == Clock::time_point{}) return writeDeadline_.timer.cancel(), void();
  writeDeadline_.timer.expires_at(writeDeadline_.at);
  writeDeadline_.timer.async_wait([weak = weak_from_this(), id = writeW_.id()](const boost::system::error_code& ec) {
    if (ec) return;
    auto c = weak.lock();
    if (c && c->writeW_ && c->writeW_.id() == id && c->writeDeadline_.passed())
      c->finishWrite(common::Error(common::ErrTimeout));
  });
}

void TcpCore::cancelWrite(std::uint64_t id) {
  if (writeW_ && writeW_.id() == id) finishWrite(common::Error(common::ErrCanceled));
}

void TcpCore::setWriteDeadline(Clock::time_point t) {
  writeDeadline_.at = t;
  if (!writeW_) return;
  if (writeDeadline_.passed()) return finishWrite(common::Error(common::ErrTimeout));
  armWrite();
}

void TcpCore::shutdownSend() {
  if (sendShut_ || closed_) return;
  sendShut_ = true;
  // A write still queueing sends its FIN when it is done.
  if (pcb_ != nullptr && !writeW_) tcp_shutdown(pcb_, 0, 1);
}

void TcpCore::close() {
  if (closed_) return;
  closed_ = true;
  auto keep = shared_from_this();
  connectW_.complete(common::Error(common::ErrClosed));
  readW_.complete(common::Error(common::ErrClosed));
  writeW_.complete(common::Error(common::ErrClosed));
  connectDeadline_.timer.cancel();
  readDeadline_.timer.cancel();
  writeDeadline_.timer.cancel();
  for (const auto& piece : rx_)
    if (piece.head != nullptr) pbuf_free(piece.head);
  const bool unread = !rx_.empty();
  rx_.clear();
  rxOffset_ = 0;
  if (pcb_ != nullptr) {
    tcp_arg(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    // Unread data or a connection not yet up: reset, as a kernel does.
    if (unread || !connected_ || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  if (auto stack = stack_.lock()) stack->untrack(this);
}

void TcpCore::stackClosed() {
  auto keep = shared_from_this();
  fail(common::Error(common::ErrClosed));
}

asio::ip::tcp::endpoint TcpCore::localEndpoint() const { return {fromNet(localIp_), localPort_}; }
asio::ip::tcp::endpoint TcpCore::remoteEndpoint() const { return {fromNet(remoteIp_), remotePort_}; }

}  // namespace detail

TcpConn::TcpConn(std::shared_ptr<TcpCore> core) : core_(std::move(core)) {}

TcpConn::~TcpConn() { close(); }

Task<SizeResult> TcpConn::readSome(std::span<std::uint8_t> buf) {
  return detail::onLoop<SizeResult>(
      [core = core_, buf](Waiter<SizeResult> w) mutable { core->startRead(std::move(w), buf); },
      [weak = std::weak_ptr<TcpCore>(core_)](std::uint64_t id) {
        if (auto c = weak.lock()) c->cancelRead(id);
      });
}

Task<SizeResult> TcpConn::write(common::ByteView data) {
  return detail::onLoop<SizeResult>(
      [core = core_, data](Waiter<SizeResult> w) mutable { core->startWrite(std::move(w), data); },
      [weak = std::weak_ptr<TcpCore>(core_)](std::uint64_t id) {
        if (auto c = weak.lock()) c->cancelWrite(id);
      });
}

void TcpConn::shutdownSend() {
  LwipLoop::get().post([core = core_] { core->shutdownSend(); });
}

void TcpConn::close() {
  LwipLoop::get().post([core = core_] { core->close(); });
}

void TcpConn::setDeadline(Clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void TcpConn::setReadDeadline(Clock::time_point t) {
  LwipLoop::get().post([core = core_, t] { core->setReadDeadline(t); });
}
void TcpConn::setWriteDeadline(Clock::time_point t) {
  LwipLoop::get().post([core = core_, t] { core->setWriteDeadline(t); });
}

asio::ip::tcp::endpoint TcpConn::localEndpoint() const { return core_->localEndpoint(); }
asio::ip::tcp::endpoint TcpConn::remoteEndpoint() const { return core_->remoteEndpoint(); }

}  // namespace userstack
