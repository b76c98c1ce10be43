// The outbound pump's hand-over from the device thread to the batch sender, with a fake
// device that hands out 64 packets of 1400 bytes per read: per packet (a pool lock and a
// queue lock each, as the pump did) beside per read (takeAll/pushAll, popUpTo/giveAll), with
// the consumer on its own thread as the batch sender is.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "client/packet_queue.h"

namespace {

constexpr std::size_t kReadBatch = 64;
constexpr std::size_t kPacket = 1400;
constexpr std::size_t kSendBatch = 12;

// What the device read delivered: spans into one slab, as the pump's read buffers are.
struct FakeRead {
  std::vector<std::uint8_t> slab = std::vector<std::uint8_t>(kReadBatch * kPacket, 0x45);
  std::vector<std::span<const std::uint8_t>> packets;
  FakeRead() {
    for (std::size_t i = 0; i < kReadBatch; ++i) packets.emplace_back(slab.data() + i * kPacket, kPacket);
  }
};

template <bool Batched>
void handOver(benchmark::State& state) {
  boost::asio::io_context io;
  client::PacketQueue queue(io.get_executor(), 256);
  auto& pool = client::PacketPool::shared();
  std::atomic<std::uint64_t> consumed{0};
  std::jthread consumer([&](std::stop_token stop) {
    std::vector<client::PacketPtr> batch;
    while (!stop.stop_requested() || !queue.closed()) {
      if constexpr (Batched) {
        (void)queue.popUpTo(batch, kSendBatch, 1 << 20);
        consumed += batch.size();
        pool.giveAll(batch);
      } else {
        for (std::size_t i = 0; i < kSendBatch; ++i) {
          auto p = queue.tryPop();
          if (!p) break;
          ++consumed;
          pool.give(std::move(p));
        }
      }
      if (queue.closed()) {
        std::vector<client::PacketPtr> rest;
        while (queue.popUpTo(rest, 256, 1 << 30) > 0) pool.giveAll(rest);
        return;
      }
    }
  });
  FakeRead read;
  std::vector<client::PacketPtr> ready;
  std::stop_source never;
  for (auto _ : state) {
    if constexpr (Batched) {
      pool.takeAll(read.packets, ready);
      benchmark::DoNotOptimize(queue.pushAll(ready, never.get_token()));
    } else {
      for (const auto& p : read.packets) benchmark::DoNotOptimize(queue.push(pool.take(p), never.get_token()));
    }
  }
  queue.close();
  consumer.request_stop();
  consumer.join();
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kReadBatch));
  state.counters["consumed"] = double(consumed.load());
}

void PerPacketLocks(benchmark::State& state) { handOver<false>(state); }
void PerReadLocks(benchmark::State& state) { handOver<true>(state); }

BENCHMARK(PerPacketLocks)->UseRealTime();
BENCHMARK(PerReadLocks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
