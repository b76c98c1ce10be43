// src/client/packet_device.h
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace client {

enum class DeviceEvent { Up, Down, MTUUpdate };

// The queue behind a device's Events(): devices post, whoever cares pops.
class DeviceEvents {
 public:
  void post(DeviceEvent e) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(e);
    }
    cv_.notify_all();
  }
  // Waits for the next event; nullopt once the device is closed and the queue drained.
  std::optional<DeviceEvent> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto e = queue_.front();
    queue_.pop_front();
    return e;
  }
  std::optional<DeviceEvent> tryNext() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    auto e = queue_.front();
    queue_.pop_front();
    return e;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DeviceEvent> queue_;
  bool closed_ = false;
};

// A source and sink of IP packets: the tunnel adapter, the held adapter or the
// userspace stack. Read and Write may run on two threads at once; Close may come from a
// third and makes a blocked Read return.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Fills up to bufs.size() buffers with one packet each, from `offset` in each buffer,
  // storing each length at the same position of sizes; blocks until at least one packet
  // is there. Returns the number of packets. After Close: ErrClosed.
  virtual common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs,
                                           std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Writes each buffer, from `offset`, as one packet; returns how many were written.
  virtual common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                            std::size_t offset) = 0;
  virtual common::Result<int> MTU() = 0;
  virtual common::Result<std::string> Name() = 0;
  virtual DeviceEvents& Events() = 0;
  // Preferred number of packets per Read/Write.
  virtual int BatchSize() = 0;
  virtual common::Status Close() = 0;
  // Packets Write dropped because the system refused them as malformed (no IP version it
  // knows), since the device was made. Such a packet is its sender's fault: Write goes on
  // with the next one instead of failing.
  virtual std::uint64_t RefusedPackets() { return 0; }
};

// Optional capability: the interface identity (Windows LUID; the ifindex on Linux).
class LuidDevice {
 public:
  virtual ~LuidDevice() = default;
  virtual std::uint64_t LUID() = 0;
};

// Optional capability: use this MTU from now on.
class ForceMTUDevice {
 public:
  virtual ~ForceMTUDevice() = default;
  virtual void ForceMTU(int mtu) = 0;
};

}  // namespace client
