// src/platform/windows/wintun_device.h
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/packet_device.h"
#include "common/use_gate.h"
#include "platform/windows/wintun_api.h"
#include "platform/windows/win_util.h"

namespace platform::windows {

// The adapter's GUID, the same for every connect: Windows keeps one network profile per
// adapter GUID, and a new GUID each time would leave a new "Network N" behind. Name-based:
// the first 16 bytes of SHA-256("Ostrell Wintun adapter\0" + name), as an RFC 9562 version 8
// UUID.
GUID wintunAdapterGuid(std::string_view name);

// A Wintun adapter with one session: packets come and go through the session's rings. The
// MTU is what the interface configuration applies (the driver has none of its own); a
// reader waits on the ring's event and on the device's own close event.
class WintunDevice : public client::PacketDevice,
                     public client::LuidDevice,
                     public client::ForceMTUDevice {
 public:
  static constexpr int kBatchSize = 64;
  static constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB

  // Creates the adapter `name` with the GUID of wintunAdapterGuid and starts its session.
  static common::Result<std::unique_ptr<WintunDevice>> Create(const std::string& name, int mtu);
  ~WintunDevice() override;

  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<std::size_t> sizes, std::size_t offset) override;
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                    std::size_t offset) override;
  common::Result<int> MTU() override;
  common::Result<std::string> Name() override;
  client::DeviceEvents& Events() override { return events_; }
  int BatchSize() override { return kBatchSize; }
  common::Status Close() override;

  std::uint64_t LUID() override { return luid_; }
  void ForceMTU(int mtu) override;

 private:
  WintunDevice(std::shared_ptr<const WintunApi> api, WintunAdapterHandle adapter,
               WintunSessionHandle session, Handle closeEvent, std::string name, int mtu,
               std::uint64_t luid);
  bool enter();
  void leave();

  std::shared_ptr<const WintunApi> api_;
  WintunAdapterHandle adapter_;
  WintunSessionHandle session_;
  HANDLE readWait_;    // owned by the session
  Handle closeEvent_;  // manual reset: set once by Close, wakes every reader
  std::string name_;
  std::uint64_t luid_;
  client::DeviceEvents events_;

  // Reads and writes in progress: no lock per packet batch; Close waits for them.
  common::UseGate gate_;
  std::mutex mu_;  // guards mtu_
  int mtu_;
};

// The adapter factory of the tunnel engine on Windows.
void InstallWintunAdapterFactory();

}  // namespace platform::windows
