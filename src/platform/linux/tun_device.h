// src/platform/linux/tun_device.h
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/packet_device.h"
#include "common/tun_offload.h"

namespace platform::linuxos {

// A kernel TUN interface (IPv4/IPv6 packets, no packet information header) with a vnet
// header and segmentation offload: the kernel hands over TCP (and UDP) super-packets of up
// to 64 KiB, one per read, and takes coalesced TCP runs the same way.
//
// Read waits for the first packet and then drains what the kernel has already queued
// with non-blocking reads, cutting each super-packet into packets of the interface's MTU,
// so a batch costs one wait and one read per super-packet. Write coalesces runs of
// segments of one TCP flow and makes one write per super-packet or lone packet.
class TunDevice : public client::PacketDevice,
                  public client::LuidDevice,
                  public client::ForceMTUDevice {
 public:
  static constexpr int kBatchSize = 64;

  // Creates (or attaches to) the interface `name` in the calling thread's network
  // namespace, sets its MTU and brings it up.
  static common::Result<std::unique_ptr<TunDevice>> Create(const std::string& name, int mtu);
  ~TunDevice() override;

  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<std::size_t> sizes, std::size_t offset) override;
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                    std::size_t offset) override;
  common::Result<int> MTU() override;
  common::Result<std::string> Name() override;
  client::DeviceEvents& Events() override { return events_; }
  int BatchSize() override { return kBatchSize; }
  common::Status Close() override;
  std::uint64_t RefusedPackets() override { return refused_.load(); }

  std::uint64_t LUID() override { return static_cast<std::uint64_t>(ifindex_); }
  void ForceMTU(int mtu) override;

  // The character device, for measurements against plain read/write.
  int fd() const { return fd_; }
  const common::TunOffloads& offloads() const { return offloads_; }
  // Reads the kernel handed over that could not be cut into packets.
  std::uint64_t MalformedReads();
  // Coalesced writes the kernel took, and the packets in them.
  std::uint64_t SuperPacketsWritten() const { return superPackets_.load(); }
  std::uint64_t PacketsCoalesced() const { return coalesced_.load(); }

 private:
  TunDevice(int fd, int ctl, int wake, std::string name, int ifindex, int mtu, common::TunOffloads offloads)
      : fd_(fd), ctl_(ctl), wake_(wake), name_(std::move(name)), ifindex_(ifindex), mtu_(mtu),
        offloads_(offloads), reader_(fd) {}
  bool enter();
  void leave();

  int fd_;
  int ctl_;   // socket in the device's namespace for interface ioctls
  int wake_;  // eventfd that Close signals
  std::string name_;
  int ifindex_;
  std::atomic<int> mtu_;  // segments are cut to this size
  common::TunOffloads offloads_;
  common::TunReader reader_;  // one reader at a time: the outbound pump
  client::DeviceEvents events_;

  std::mutex mu_;  // guards active_ and closed_ so Close can wait for blocked readers
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> superPackets_{0};
  std::atomic<std::uint64_t> coalesced_{0};
};

}  // namespace platform::linuxos
