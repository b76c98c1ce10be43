// src/client/packet_queue.cpp
#include "client/packet_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace client {

namespace asio = boost::asio;

// Carries packets from a blocking producer thread to a consumer coroutine and recycles their
// buffers. A packet is copied into a buffer from the shared pool, moved through a fixed ring and
// handed out by pointer. The producer sleeps on a condition variable while the ring is full; the
// consumer awaits a one-slot channel that is rung only after it has flagged itself as waiting.
// Packets that the queue refuses, or still holds when destroyed, return to the pool. The list at
// the end passes failure reports between a run's tasks.
PacketPool& PacketPool::shared() {
  static PacketPool pool;
  return pool;
}

PacketPtr PacketPool::take(std::span<const std::uint8_t> packet) {
  PacketPtr p;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      p = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!p) {
    p = std::make_unique<packetBuffer>();
    p->data.resize(kRoom);
  }
  if (packet.size() > p->data.size()) p->data.resize(packet.size());
  std::memcpy(p->data.data(), packet.data(), packet.size());
  p->len = packet.size();
  return p;
}

void PacketPool::takeAll(std::span<const std::span<const std::uint8_t>> packets, std::vector<PacketPtr>& out) {
  const std::size_t first = out.size();
  {
    std::lock_guard lock(mu_);
    // With 5 packets and 3 free buffers, three are reused here and the loop below allocates two,
    // so allocation and copying happen outside the lock.
    for (std::size_t i = 0; i < packets.size() && !free_.empty(); ++i) {
      out.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The caller may pass an out that already has entries, so packet i belongs at first + i;
    // reaching the end means the free list ran dry.
    if (first + i == out.size()) {
      out.push_back(std::make_unique<packetBuffer>());
      out.back()->data.resize(kRoom);
    }
    PacketPtr& p = out[first + i];
    if (packets[i].size() > p->data.size()) p->data.resize(packets[i].size());
    std::memcpy(p->data.data(), packets[i].data(), packets[i].size());
    p->len = packets[i].size();
  }
}

// Buffers are shrunk before the lock is taken, so the lock covers only pointer moves; null entries
// are skipped.
void PacketPool::giveAll(std::vector<PacketPtr>& ps) {
  for (auto& p : ps) {
    if (p && p->data.size() > kRoom) {
      p->data.resize(kRoom);
      p->data.shrink_to_fit();
    }
    if (p) p->len = 0;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& p : ps) {
      if (p) free_.push_back(std::move(p));
    }
  }
  ps.clear();
}

void PacketPool::give(PacketPtr p) {
  if (!p) return;
  // A buffer grown for one jumbo packet goes back to the normal room.
  if (p->data.size() > kRoom) {
    p->data.resize(kRoom);
    p->data.shrink_to_fit();
  }
  p->len = 0;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(p));
}

PacketQueue::PacketQueue(asio::any_io_executor ex, std::size_t capacity)
    : ring_(capacity), doorbell_(std::move(ex), 1) {}

PacketQueue::~PacketQueue() {
  for (auto& p : ring_) PacketPool::shared().give(std::move(p));
}

bool PacketQueue::push(PacketPtr p, std::stop_token stop) {
  bool ring = false;
  {
    std::unique_lock lock(mu_);
    // The wait tests the condition once more on a stop, so a packet is still accepted after a stop
    // request if there is room. Close refuses it even then.
    if (!notFull_.wait(lock, stop, [&] { return closed_ || size_ < ring_.size(); }) || closed_) {
      lock.unlock();
      PacketPool::shared().give(std::move(p));
      return false;
    }
    // The next free slot wraps around: with capacity 8, head_ 6 and size_ 3 the packet lands in
    // slot 1.
    ring_[(head_ + size_) % ring_.size()] = std::move(p);
    ++size_;
    // Reading and clearing the flag under the lock that guards the insert gives one ring per wait,
    // not one per packet.
    ring = consumerWaiting_;
    consumerWaiting_ = false;
  }
  if (ring) doorbell_.try_send(boost::system::error_code{});
  return true;
}

bool PacketQueue::pushAll(std::vector<PacketPtr>& ps, std::stop_token stop) {
  std::size_t done = 0;
  bool ok = true;
  while (done < ps.size()) {
    bool ring = false;
    {
      std::unique_lock lock(mu_);
      if (!notFull_.wait(lock, stop, [&] { return closed_ || size_ < ring_.size(); }) || closed_) {
        ok = false;
        break;
      }
      while (done < ps.size() && size_ < ring_.size()) {
        ring_[(head_ + size_) % ring_.size()] = std::move(ps[done++]);
        ++size_;
      }
      ring = consumerWaiting_;
      consumerWaiting_ = false;
    }
    if (ring) doorbell_.try_send(boost::system::error_code{});
  }
  if (!ok) {
    // Packets before done already belong to the ring, so only the tail goes back to the pool.
    std::vector<PacketPtr> rest(std::make_move_iterator(ps.begin() + std::ptrdiff_t(done)),
                                std::make_move_iterator(ps.end()));
    PacketPool::shared().giveAll(rest);
  }
  ps.clear();
  return ok;
}

asio::awaitable<bool> PacketQueue::waitNonEmpty() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (size_ > 0) co_return true;
      if (closed_) co_return false;
      // Set under the same lock as the empty check, so a later push must see it. A ring that
      // arrives before the receive starts is kept in the channel's single slot.
      consumerWaiting_ = true;
    }
    auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    // The channel was closed or the wait cancelled; packets still queued are reported so that the
    // consumer can drain them.
    if (ec) {
      std::lock_guard lock(mu_);
      consumerWaiting_ = false;
      co_return size_ > 0;
    }
  }
}

PacketPtr PacketQueue::tryPop() {
  PacketPtr p;
  {
    std::lock_guard lock(mu_);
    if (size_ == 0) return nullptr;
    p = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  notFull_.notify_one();
  return p;
}

std::size_t PacketQueue::popUpTo(std::vector<PacketPtr>& out, std::size_t packets, std::size_t bytes) {
  std::size_t moved = 0, taken = 0;
  {
    std::lock_guard lock(mu_);
    // The byte limit is tested before each move, so the last packet may overshoot it: with a limit
    // of 3000 and packets of 1400, three are moved, 4200 bytes. The packet limit also counts what
    // out held on entry.
    while (size_ > 0 && out.size() < packets && moved < bytes) {
      moved += ring_[head_]->len;
      out.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
      --size_;
      ++taken;
    }
  }
  if (taken > 0) notFull_.notify_one();
  return moved;
}

void PacketQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  notFull_.notify_all();
  doorbell_.close();
}

bool PacketQueue::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ReportQueue::offer(common::Error err) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kOfferRoom) return false;
    items_.push_back(std::move(err));
  }
  cv_.notify_all();
  return true;
}

void ReportQueue::put(common::Error err) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(err));
  }
  cv_.notify_all();
}

// A report already queued is returned even if stop has been requested.
std::optional<common::Error> ReportQueue::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  common::Error e = std::move(items_.front());
  items_.erase(items_.begin());
  return e;
}

std::optional<common::Error> ReportQueue::tryTake() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  common::Error e = std::move(items_.front());
  items_.erase(items_.begin());
  return e;
}

}  // namespace client
