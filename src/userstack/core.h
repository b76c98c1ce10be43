// src/userstack/core.h (private to the module): what lives on the lwIP thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "userstack/conn.h"
#include "userstack/loop.h"

namespace userstack::detail {

// A connection the stack ends when it closes.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void stackClosed() = 0;
};

// One stack's interface and its queue of outbound packets. The queue is shared with the
// reading thread; everything else belongs to the loop.
class StackCore {
 public:
  static constexpr std::size_t kOutQueue = 1024;
  // Inbound packets handed to the loop and not yet taken in; beyond this they are dropped,
  // as a full interface would, so a flood from the node cannot grow the heap.
  static constexpr std::size_t kInQueue = 4096;

  StackCore(ip4_addr_t local, int mtu) : local_(local), mtu_(mtu) {}

  // On the loop.
  common::Status attach();
  void detach();
  void inject(std::vector<std::uint8_t> packet);
  void track(std::shared_ptr<ConnBase> c) { conns_.insert(std::move(c)); }
  void untrack(ConnBase* c);
  bool attached() const { return attached_; }
  const ip4_addr_t& local() const { return local_; }

  // From any thread.
  // Waits for the next outbound packet; nullopt once stopped.
  std::optional<std::vector<std::uint8_t>> next();
  void recycle(std::vector<std::uint8_t> buf);
  void stop();
  bool stopped();
  bool admitInbound() {
    if (queuedIn_.fetch_add(1, std::memory_order_relaxed) < kInQueue) return true;
    queuedIn_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

 private:
  static err_t netifInit(struct netif* n);
  static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t* dest);

  ip4_addr_t local_;
  int mtu_;
  struct netif netif_ {};
  bool attached_ = false;
  std::set<std::shared_ptr<ConnBase>> conns_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool stopped_ = false;
  std::atomic<std::size_t> queuedIn_{0};
};

// A deadline on the loop: a time and a timer that fires at it.
struct LoopDeadline {
  explicit LoopDeadline(asio::io_context& io) : timer(io) {}
  Clock::time_point at{};
  asio::steady_timer timer;
  bool passed() const { return at != Clock::time_point{} && Clock::now() >= at; }
};

// The pending read's deadline and cancellation, the same for both connection kinds (each
// has readW_ and readDeadline_ and lives on the loop).
struct ReadSide {
  template <class Core>
  static void arm(Core& c);
  template <class Core>
  static void cancel(Core& c, std::uint64_t id);
  template <class Core>
  static void setDeadline(Core& c, Clock::time_point t);
};

class TcpCore : public ConnBase, public std::enable_shared_from_this<TcpCore> {
  friend struct ReadSide;

 public:
  explicit TcpCore(std::weak_ptr<StackCore> stack);
  ~TcpCore() override;

  // All on the loop.
  void startConnect(Waiter<common::Status> w, ip4_addr_t dest, std::uint16_t port, Clock::time_point deadline);
  void failConnect(std::uint64_t id, const common::Error& err);
  void startRead(Waiter<common::Result<std::size_t>> w, std::span<std::uint8_t> buf);
  void cancelRead(std::uint64_t id) { ReadSide::cancel(*this, id); }
  void startWrite(Waiter<common::Result<std::size_t>> w, common::ByteView data);
  void cancelWrite(std::uint64_t id);
  void shutdownSend();
  void close();
  void setReadDeadline(Clock::time_point t) { ReadSide::setDeadline(*this, t); }
  void setWriteDeadline(Clock::time_point t);
  void stackClosed() override;

  // Fixed once connected.
  asio::ip::tcp::endpoint localEndpoint() const;
  asio::ip::tcp::endpoint remoteEndpoint() const;

 private:
  static err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t err);
  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static void onError(void* arg, err_t err);

  void fail(common::Error err);
  void release();
  void serveRead();
  void serveWrite();
  // Ends the pending write with r; a shutdown asked for meanwhile goes out now.
  void finishWrite(common::Result<std::size_t> r);
  void armRead() { ReadSide::arm(*this); }
  void armWrite();

  std::weak_ptr<StackCore> stack_;
  struct tcp_pcb* pcb_ = nullptr;
  std::optional<common::Error> err_;
  bool connected_ = false, eof_ = false, sendShut_ = false, closed_ = false;
  std::atomic<std::uint32_t> localIp_{0}, remoteIp_{0};
  std::atomic<std::uint16_t> localPort_{0}, remotePort_{0};

  Waiter<common::Status> connectW_;
  LoopDeadline connectDeadline_;

  // Received pbufs one by one: a chain's tot_len wraps at 64 KiB when lwIP hands over a
  // window's worth of reassembled segments, so only each pbuf's own len is trusted. The
  // chain's head rides with its last pbuf and is freed with it.
  struct RxPiece {
    struct pbuf* q;
    struct pbuf* head;
  };
  std::deque<RxPiece> rx_;
  std::size_t rxOffset_ = 0;
  Waiter<common::Result<std::size_t>> readW_;
  std::span<std::uint8_t> readBuf_;
  LoopDeadline readDeadline_;

  Waiter<common::Result<std::size_t>> writeW_;
  common::ByteView writeBuf_;
  std::size_t written_ = 0;
  LoopDeadline writeDeadline_;
};

class UdpCore : public ConnBase, public std::enable_shared_from_this<UdpCore> {
  friend struct ReadSide;

 public:
  static constexpr std::size_t kQueue = 256;

  explicit UdpCore(std::weak_ptr<StackCore> stack);
  ~UdpCore() override;

  // All on the loop.
  common::Status open(ip4_addr_t dest, std::uint16_t port);
  void startRead(Waiter<common::Result<std::size_t>> w, std::span<std::uint8_t> buf);
  void cancelRead(std::uint64_t id) { ReadSide::cancel(*this, id); }
  void write(Waiter<common::Result<std::size_t>> w, common::ByteView data);
  void close();
  void setReadDeadline(Clock::time_point t) { ReadSide::setDeadline(*this, t); }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  void stackClosed() override;

  asio::ip::udp::endpoint localEndpoint() const;
  asio::ip::udp::endpoint remoteEndpoint() const;

 private:
  static void onRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port);
  void finish(common::Error err);
  void serveRead();
  void armRead() { ReadSide::arm(*this); }

  std::weak_ptr<StackCore> stack_;
  struct udp_pcb* pcb_ = nullptr;
  std::optional<common::Error> err_;
  std::atomic<std::uint32_t> localIp_{0}, remoteIp_{0};
  std::atomic<std::uint16_t> localPort_{0}, remotePort_{0};
  std::deque<std::vector<std::uint8_t>> rx_;
  Waiter<common::Result<std::size_t>> readW_;
  std::span<std::uint8_t> readBuf_;
  LoopDeadline readDeadline_;
  Clock::time_point writeDeadline_{};
};

// "a.b.c.d:port" as lwIP's address and a port; the error texts of the dials.
struct Destination {
  ip4_addr_t addr;
  std::uint16_t port;
};
common::Result<Destination> parseDestination(const std::string& text);

inline std::uint32_t hostOrder(const ip4_addr_t& a) { return lwip_ntohl(ip4_addr_get_u32(&a)); }

template <class Core>
void ReadSide::arm(Core& c) {
  if (c.readDeadline_.at == Clock::time_point{}) return c.readDeadline_.timer.cancel(), void();
  c.readDeadline_.timer.expires_at(c.readDeadline_.at);
  c.readDeadline_.timer.async_wait(
      [weak = c.weak_from_this(), id = c.readW_.id()](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (self && self->readW_ && self->readW_.id() == id && self->readDeadline_.passed())
          self->readW_.complete(common::Error(common::ErrTimeout));
      });
}

template <class Core>
void ReadSide::cancel(Core& c, std::uint64_t id) {
  if (c.readW_ && c.readW_.id() == id) {
    c.readDeadline_.timer.cancel();
    c.readW_.complete(common::Error(common::ErrCanceled));
  }
}

template <class Core>
void ReadSide::setDeadline(Core& c, Clock::time_point t) {
  c.readDeadline_.at = t;
  if (!c.readW_) return;
  if (c.readDeadline_.passed()) return c.readW_.complete(common::Error(common::ErrTimeout));
  c.armRead();
}

}  // namespace userstack::detail
