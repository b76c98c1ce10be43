// src/client/packet_queue.h
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "common/error.h"

namespace client {

// One pooled packet: `data` has at least 2048 bytes of room, `len` bytes are the packet.
struct packetBuffer {
  std::vector<std::uint8_t> data;
  std::size_t len = 0;
  std::span<std::uint8_t> bytes() { return {data.data(), len}; }
};
using PacketPtr = std::unique_ptr<packetBuffer>;

// The process-wide pool: buffers are reused across runs, so the steady path allocates only
// for packets longer than a pooled buffer.
class PacketPool {
 public:
  static constexpr std::size_t kRoom = 2048;
  static PacketPool& shared();

  // A buffer holding a copy of packet.
  PacketPtr take(std::span<const std::uint8_t> packet);
  // Copies of each of packets, appended to out, the buffers taken under one lock.
  void takeAll(std::span<const std::span<const std::uint8_t>> packets, std::vector<PacketPtr>& out);
  void give(PacketPtr p);
  // Every buffer of ps back under one lock; ps is left empty.
  void giveAll(std::vector<PacketPtr>& ps);

 private:
  std::mutex mu_;
  std::vector<PacketPtr> free_;
};

// A bounded queue from a blocking producer thread to a consumer coroutine. The producer
// waits for room (or for its stop token, or close); the consumer waits on a doorbell.
class PacketQueue {
 public:
  PacketQueue(boost::asio::any_io_executor ex, std::size_t capacity);
  ~PacketQueue();

  // False (and the packet goes back to the pool) when stopped or closed before there was room.
  bool push(PacketPtr p, std::stop_token stop);
  // Every packet of ps in order, one lock for as many as there is room for; false (the rest
  // back to the pool) when stopped or closed first. ps is left empty.
  bool pushAll(std::vector<PacketPtr>& ps, std::stop_token stop);
  // Waits until a packet is there (true) or the queue is closed and empty (false).
  boost::asio::awaitable<bool> waitNonEmpty();
  PacketPtr tryPop();
  // Moves queued packets to out under one lock while out has fewer than `packets` and they
  // add up to fewer than `bytes`; the number of bytes moved.
  std::size_t popUpTo(std::vector<PacketPtr>& out, std::size_t packets, std::size_t bytes);
  // Wakes both sides; packets still queued stay until popped or the queue goes.
  void close();
  bool closed();

 private:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mu_;
  std::condition_variable_any notFull_;
  std::vector<PacketPtr> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  bool consumerWaiting_ = false;
  Doorbell doorbell_;
};

// Failure reports of a run's tasks. `offer` gives up when two are already waiting;
// `put` always succeeds: the queue is bounded by its reporters (each reports once), so a
// late report never holds its task after the run has ended.
class ReportQueue {
 public:
  bool offer(common::Error err);
  void put(common::Error err);
  // The first report, or nullopt when stop came first.
  std::optional<common::Error> wait(std::stop_token stop);
  std::optional<common::Error> tryTake();

 private:
  static constexpr std::size_t kOfferRoom = 2;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<common::Error> items_;
};

}  // namespace client
