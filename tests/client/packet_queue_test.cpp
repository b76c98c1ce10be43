// The outbound pump's hand-over: packets of one read go to the queue together and leave it
// together, in order, with a producer that waits for room and a close that ends the wait.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "client/packet_queue.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> packetNumbered(std::uint8_t n, std::size_t size = 100) {
  std::vector<std::uint8_t> p(size, n);
  p[0] = 0x45;
  return p;
}

std::vector<client::PacketPtr> copies(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  std::vector<client::PacketPtr> out;
  client::PacketPool::shared().takeAll(views, out);
  return out;
}

TEST(PacketQueue, ABatchWaitsForRoomAndLeavesInOrder) {
  boost::asio::io_context io;
  client::PacketQueue queue(io.get_executor(), 4);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint8_t i = 0; i < 10; ++i) packets.push_back(packetNumbered(i, 100 + i));
  // One packet longer than a pooled buffer's room.
  packets.push_back(packetNumbered(10, client::PacketPool::kRoom + 500));
  auto batch = copies(packets);
  ASSERT_EQ(batch.size(), packets.size());
  std::stop_source stop;
  auto pushed = std::async(std::launch::async, [&] { return queue.pushAll(batch, stop.get_token()); });

  std::vector<client::PacketPtr> got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.size() < packets.size() && std::chrono::steady_clock::now() < until) {
    // At most four are ever queued: the producer waited for room.
    (void)queue.popUpTo(got, got.size() + 3, 1 << 20);
    std::this_thread::yield();
  }
  ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(got[i]->data.begin(), got[i]->data.begin() + std::ptrdiff_t(got[i]->len)),
              packets[i])
        << "packet " << i;
  }
  client::PacketPool::shared().giveAll(got);
  EXPECT_TRUE(got.empty());
}

TEST(PacketQueue, PopUpToStopsAtThePacketAndByteLimits) {
  boost::asio::io_context io;
  client::PacketQueue queue(io.get_executor(), 16);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint8_t i = 0; i < 8; ++i) packets.push_back(packetNumbered(i, 1000));
  auto batch = copies(packets);
  std::stop_source stop;
  ASSERT_TRUE(queue.pushAll(batch, stop.get_token()));
  std::vector<client::PacketPtr> out;
  EXPECT_EQ(queue.popUpTo(out, 3, 1 << 20), 3000u);
  EXPECT_EQ(out.size(), 3u);
  out.clear();
  // The byte limit is reached by the packet that crosses it.
  EXPECT_EQ(queue.popUpTo(out, 10, 1500), 2000u);
  EXPECT_EQ(out[0]->data[1], 3);
  out.clear();
  EXPECT_EQ(queue.popUpTo(out, 10, 1 << 20), 3000u);
  EXPECT_EQ(queue.popUpTo(out, 10, 1 << 20), 0u);
  client::PacketPool::shared().giveAll(out);
}

TEST(PacketQueue, CloseEndsAWaitingBatch) {
  boost::asio::io_context io;
  client::PacketQueue queue(io.get_executor(), 2);
  std::vector<std::vector<std::uint8_t>> packets(3, packetNumbered(1));
  std::stop_source stop;
  auto first = copies({packetNumbered(1), packetNumbered(1)});
  ASSERT_TRUE(queue.pushAll(first, stop.get_token())) << "room for two";
  auto batch = copies(packets);
  auto pushed = std::async(std::launch::async, [&] { return queue.pushAll(batch, stop.get_token()); });
  EXPECT_EQ(pushed.wait_for(0s), std::future_status::timeout);
  queue.close();
  ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pushed.get()) << "closed before there was room for all";
  std::vector<client::PacketPtr> out;
  EXPECT_EQ(queue.popUpTo(out, 10, 1 << 20), 200u) << "the two that fitted stay until popped";
  client::PacketPool::shared().giveAll(out);
}

}  // namespace
