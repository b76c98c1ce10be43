// src/userstack/udp_conn.cpp
#include <algorithm>
#include <cstring>

#include "userstack/core.h"

namespace userstack {

namespace asio = boost::asio;
using detail::LwipLoop;
using detail::UdpCore;
using detail::Waiter;
using SizeResult = common::Result<std::size_t>;

namespace detail {

namespace {
asio::ip::address_v4 fromNet(std::uint32_t netOrder) { return asio::ip::address_v4(lwip_ntohl(netOrder)); }
constexpr std::size_t kMaxDatagram = 65507;
}  // namespace

UdpCore::UdpCore(std::weak_ptr<StackCore> stack)
    : stack_(std::move(stack)), readDeadline_(LwipLoop::get().context()) {}

UdpCore::~UdpCore() = default;

common::Status UdpCore::open(ip4_addr_t dest, std::uint16_t port) {
  auto stack = stack_.lock();
  if (!stack || !stack->attached()) return common::Error(common::ErrClosed);
  pcb_ = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb_ == nullptr) return common::Error("userstack: out of memory");
  if (udp_bind(pcb_, &stack->local(), 0) != ERR_OK || udp_connect(pcb_, &dest, port) != ERR_OK) {
    udp_remove(pcb_);
    pcb_ = nullptr;
    return common::Error("userstack: no UDP port left");
  }
  udp_recv(pcb_, &UdpCore::onRecv, this);
  stack->track(shared_from_this());
  localIp_ = ip4_addr_get_u32(&pcb_->local_ip);
  localPort_ = pcb_->local_port;
  remoteIp_ = ip4_addr_get_u32(&dest);
  remotePort_ = port;
  return {};
}

void UdpCore::onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  auto* self = static_cast<UdpCore*>(arg);
  // A full queue drops, as a socket's receive buffer does.
  if (self != nullptr && self->rx_.size() < kQueue) {
    std::vector<std::uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    self->rx_.push_back(std::move(d));
  }
  pbuf_free(p);
  if (self != nullptr) self->serveRead();
}

void UdpCore::startRead(Waiter<SizeResult> w, std::span<std::uint8_t> buf) {
  if (err_) return w.complete(*err_);
  if (readW_) return w.complete(common::Error("userstack: a read is already pending"));
  if (readDeadline_.passed()) return w.complete(common::Error(common::ErrTimeout));
  readW_ = std::move(w);
  readBuf_ = buf;
  serveRead();
  if (readW_) armRead();
}

void UdpCore::serveRead() {
  if (!readW_ || rx_.empty()) return;
  auto d = std::move(rx_.front());
  rx_.pop_front();
  const std::size_t n = std::min(d.size(), readBuf_.size());
  if (n > 0) std::memcpy(readBuf_.data(), d.data(), n);
  readDeadline_.timer.cancel();
  readW_.complete(n);
}

void UdpCore::write(Waiter<SizeResult> w, common::ByteView data) {
  if (err_) return w.complete(*err_);
  if (writeDeadline_ != Clock::time_point{} && Clock::now() >= writeDeadline_)
    return w.complete(common::Error(common::ErrTimeout));
  if (data.size() > kMaxDatagram) return w.complete(common::Error("message too long"));
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return w.complete(common::Error("userstack: out of memory"));
  if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  const err_t e = udp_send(pcb_, p);
  pbuf_free(p);
  if (e == ERR_RTE) return w.complete(common::Error("no route to host"));
  if (e != ERR_OK) return w.complete(common::Errorf("userstack: udp send: lwip error {}", static_cast<int>(e)));
  w.complete(data.size());
}

void UdpCore::finish(common::Error err) {
  auto keep = shared_from_this();
  if (!err_) err_ = std::move(err);
  readDeadline_.timer.cancel();
  readW_.complete(*err_);
  rx_.clear();
  if (pcb_ != nullptr) {
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  if (auto stack = stack_.lock()) stack->untrack(this);
}

void UdpCore::close() { finish(common::Error(common::ErrClosed)); }
void UdpCore::stackClosed() { finish(common::Error(common::ErrClosed)); }

asio::ip::udp::endpoint UdpCore::localEndpoint() const { return {fromNet(localIp_), localPort_}; }
asio::ip::udp::endpoint UdpCore::remoteEndpoint() const { return {fromNet(remoteIp_), remotePort_}; }

}  // namespace detail

UdpConn::UdpConn(std::shared_ptr<UdpCore> core) : core_(std::move(core)) {}

UdpConn::~UdpConn() { close(); }

Task<SizeResult> UdpConn::read(std::span<std::uint8_t> buf) {
  return detail::onLoop<SizeResult>(
      [core = core_, buf](Waiter<SizeResult> w) mutable { core->startRead(std::move(w), buf); },
      [weak = std::weak_ptr<UdpCore>(core_)](std::uint64_t id) {
        if (auto c = weak.lock()) c->cancelRead(id);
      });
}

Task<SizeResult> UdpConn::write(common::ByteView datagram) {
  return detail::onLoop<SizeResult>(
      [core = core_, datagram](Waiter<SizeResult> w) mutable { core->write(std::move(w), datagram); },
      [](std::uint64_t) {});
}

void UdpConn::close() {
  LwipLoop::get().post([core = core_] { core->close(); });
}

void UdpConn::setDeadline(Clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void UdpConn::setReadDeadline(Clock::time_point t) {
  LwipLoop::get().post([core = core_, t] { core->setReadDeadline(t); });
}
void UdpConn::setWriteDeadline(Clock::time_point t) {
  LwipLoop::get().post([core = core_, t] { core->setWriteDeadline(t); });
}

asio::ip::udp::endpoint UdpConn::localEndpoint() const { return core_->localEndpoint(); }
asio::ip::udp::endpoint UdpConn::remoteEndpoint() const { return core_->remoteEndpoint(); }

}  // namespace userstack
