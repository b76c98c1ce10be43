// src/userstack/stack.cpp
#include "userstack/stack.h"

#include <fmt/format.h>

#include <cstring>

#include "common/net.h"
#include "lwip/ip4.h"
#include "userstack/core.h"

static_assert(LWIP_TCP_SACK_OUT, "the stack acknowledges selectively");
static_assert(LWIP_WND_SCALE && !LWIP_IPV6 && !LWIP_RAW, "lwipopts.h is not the one this module expects");

namespace userstack {

namespace asio = boost::asio;
using detail::LwipLoop;
using detail::StackCore;

namespace {

constexpr int kMinMTU = 68;

common::Error fileClosed() { return common::Error(common::ErrClosed, "file already closed"); }

}  // namespace

namespace detail {

common::Status StackCore::attach() {
  ip4_addr_t mask, gw;
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(&netif_, &local_, &mask, &gw, this, &StackCore::netifInit, ip4_input) == nullptr)
    return common::Error("userstack: CreateNIC: netif_add refused the interface");
  attached_ = true;
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  // The default route; with several stacks the source address picks the interface.
  if (netif_default == nullptr) netif_set_default(&netif_);
  return {};
}

void StackCore::detach() {
  if (!attached_) return;
  auto conns = std::move(conns_);
  conns_.clear();
  for (const auto& c : conns) c->stackClosed();
  netif_remove(&netif_);
  if (netif_default == nullptr && netif_list != nullptr) netif_set_default(netif_list);
  attached_ = false;
}

void StackCore::untrack(ConnBase* c) {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      conns_.erase(it);
      return;
    }
  }
}

err_t StackCore::netifInit(struct netif* n) {
  auto* self = static_cast<StackCore*>(n->state);
  n->name[0] = 'p';
  n->name[1] = 'x';
  n->mtu = static_cast<u16_t>(std::min(self->mtu_, 0xFFFF));
  n->output = &StackCore::output;
  n->flags = 0;
  return ERR_OK;
}

err_t StackCore::output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<StackCore*>(n->state);
  {
    std::lock_guard lock(self->mu_);
    if (self->stopped_ || self->out_.size() >= kOutQueue) return ERR_OK;  // dropped
    std::vector<std::uint8_t> buf;
    if (!self->spare_.empty()) {
      buf = std::move(self->spare_.back());
      self->spare_.pop_back();
    }
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    self->out_.push_back(std::move(buf));
  }
  self->cv_.notify_one();
  return ERR_OK;
}

void StackCore::inject(std::vector<std::uint8_t> packet) {
  queuedIn_.fetch_sub(1, std::memory_order_relaxed);
  // Only what is addressed to this interface: lwIP would hand another stack's packets to it.
  const bool ours = packet.size() >= 20 && (std::memcmp(&packet[16], &local_.addr, 4) == 0 ||
                                            (packet[16] & packet[17] & packet[18] & packet[19]) == 0xFF);
  if (!attached_ || !ours || packet.size() > 0xFFFF) {
    recycle(std::move(packet));
    return;
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p != nullptr) {
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  recycle(std::move(packet));
}

std::optional<std::vector<std::uint8_t>> StackCore::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !out_.empty(); });
  if (stopped_) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

void StackCore::recycle(std::vector<std::uint8_t> buf) {
  if (buf.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < 64) spare_.push_back(std::move(buf));
}

void StackCore::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    out_.clear();
  }
  cv_.notify_all();
}

bool StackCore::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

common::Result<Destination> parseDestination(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return common::Errorf("userstack: {}: missing port in address", text);
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto parsed = common::parseIP(host);
  unsigned long port = 0;
  char* end = nullptr;
  if (!portText.empty()) port = std::strtoul(portText.c_str(), &end, 10);
  if (!parsed || portText.empty() || *end != '\0' || port > 0xFFFF)
    return common::Errorf("userstack: {}: not an address and port", text);
  const auto& addr = *parsed;
  if (!addr.is_v4()) {
    const std::string shown = fmt::format("[{}]:{}", addr.to_string(), port);
    return common::Errorf("userstack: {}: only IPv4 destinations are supported", shown);
  }
  Destination d{};
  ip4_addr_set_u32(&d.addr, lwip_htonl(addr.to_v4().to_uint()));
  d.port = static_cast<std::uint16_t>(port);
  return d;
}

}  // namespace detail

Stack::Stack(std::shared_ptr<StackCore> core, asio::ip::address_v4 local, std::vector<asio::ip::address_v4> dns,
             int mtu)
    : core_(std::move(core)), mtu_(mtu), local_(local), dns_(std::move(dns)) {}

Stack::~Stack() { (void)Close(); }

common::Result<std::unique_ptr<Stack>> Stack::New(const asio::ip::address& local,
                                                  const std::vector<asio::ip::address>& dns, int mtu) {
  if (!local.is_v4()) return common::Errorf("userstack: tunnel address {} is not IPv4", local.to_string());
  // Below the IPv4 minimum lwIP can fragment nothing and would loop forever.
  if (mtu < kMinMTU) return common::Errorf("userstack: invalid MTU {}", mtu);
  ip4_addr_t addr;
  ip4_addr_set_u32(&addr, lwip_htonl(local.to_v4().to_uint()));
  auto core = std::make_shared<StackCore>(addr, mtu);
  if (auto st = LwipLoop::get().call([&core] { return core->attach(); }); !st) return st.error();
  std::vector<asio::ip::address_v4> v4;
  for (const auto& d : dns)
    if (d.is_v4()) v4.push_back(d.to_v4());
  auto stack = std::unique_ptr<Stack>(new Stack(std::move(core), local.to_v4(), std::move(v4), mtu));
  stack->events_.post(client::DeviceEvent::Up);
  return stack;
}

common::Result<std::size_t> Stack::Read(std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<std::size_t> sizes, std::size_t offset) {
  if (bufs.empty() || sizes.empty()) return std::size_t{0};
  if (offset > bufs[0].size()) return common::Errorf("userstack: read offset {} out of range", offset);
  const std::size_t room = bufs[0].size() - offset;
  for (;;) {
    auto p = core_->next();
    if (!p) return fileClosed();
    if (p->size() <= room) {
      std::memcpy(bufs[0].data() + offset, p->data(), p->size());
      sizes[0] = p->size();
      core_->recycle(std::move(*p));
      return std::size_t{1};
    }
    oversize_.fetch_add(1);
    core_->recycle(std::move(*p));
  }
}

common::Result<std::size_t> Stack::Write(std::span<const std::span<const std::uint8_t>> bufs,
                                         std::size_t offset) {
  if (core_->stopped()) return fileClosed();
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& b : bufs) {
    if (offset > b.size()) {
      dropped_.fetch_add(1);
      continue;
    }
    if (offset == b.size()) continue;
    if ((b[offset] >> 4) != 4) {
      dropped_.fetch_add(1);
      continue;
    }
    if (!core_->admitInbound()) continue;
    packets.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
  }
  if (!packets.empty()) {
    LwipLoop::get().post([core = core_, packets = std::move(packets)]() mutable {
      for (auto& p : packets) core->inject(std::move(p));
    });
  }
  return bufs.size();
}

void Stack::StopReading() { core_->stop(); }

common::Status Stack::Close() {
  if (closed_.exchange(true)) return {};
  StopReading();
  LwipLoop::get().call([core = core_] { core->detach(); });
  events_.close();
  return {};
}

Task<common::Result<std::shared_ptr<TcpConn>>> Stack::DialTCP(Context ctx, std::string destination) {
  auto dest = detail::parseDestination(destination);
  if (!dest) co_return dest.error();
  if (ctx.stop.stop_requested()) co_return common::Error(common::ErrCanceled);
  if (ctx.deadline != Clock::time_point{} && Clock::now() >= ctx.deadline)
    co_return common::Error(ErrDeadlineExceeded);
  auto core = std::make_shared<detail::TcpCore>(core_);
  std::weak_ptr<detail::TcpCore> weak = core;
  auto cancel = [weak](std::uint64_t id) {
    if (auto c = weak.lock()) c->failConnect(id, common::Error(common::ErrCanceled));
  };
  // A stop request fails whatever connect is pending (id 0 matches any).
  std::stop_callback onStop(ctx.stop, [weak] {
    LwipLoop::get().post([weak] {
      if (auto c = weak.lock()) c->failConnect(0, common::Error(common::ErrCanceled));
    });
  });
  const auto d = *dest;
  const auto deadline = ctx.deadline;
  // Named, not temporaries of the co_await: GCC 12 destroys those twice. A stop that came
  // before the loop took the connect found nothing to fail, so it is looked at here.
  auto start = [core, d, deadline, stop = ctx.stop](detail::Waiter<common::Status> w) mutable {
    if (stop.stop_requested()) return w.complete(common::Error(common::ErrCanceled));
    core->startConnect(std::move(w), d.addr, d.port, deadline);
  };
  auto op = detail::onLoop<common::Status>(std::move(start), std::move(cancel));
  auto st = co_await std::move(op);
  if (!st) co_return st.error();
  co_return std::make_shared<TcpConn>(std::move(core));
}

Task<common::Result<std::shared_ptr<UdpConn>>> Stack::DialUDP(Context ctx, std::string destination) {
  if (ctx.stop.stop_requested()) co_return common::Error(common::ErrCanceled);
  if (ctx.deadline != Clock::time_point{} && Clock::now() >= ctx.deadline)
    co_return common::Error(ErrDeadlineExceeded);
  auto dest = detail::parseDestination(destination);
  if (!dest) co_return dest.error();
  auto core = std::make_shared<detail::UdpCore>(core_);
  const auto d = *dest;
  auto start = [core, d](detail::Waiter<common::Status> w) mutable { w.complete(core->open(d.addr, d.port)); };
  auto op = detail::onLoop<common::Status>(std::move(start), [](std::uint64_t) {});
  auto st = co_await std::move(op);
  if (!st) co_return st.error();
  co_return std::make_shared<UdpConn>(std::move(core));
}

}  // namespace userstack
