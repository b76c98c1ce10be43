// src/client/killswitch.h
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/firewall.h"
#include "client/packet_device.h"
#include "common/error.h"
#include "wintunnel/ip_address.h"
#include "zr/records.h"

namespace client {

inline const common::ErrorKind ErrHoldReleased{"adapter hold already released"};

// Closed by an attempt when its outbound pump has left the held adapter.
class ReaderSignal {
 public:
  void close();
  // True when closed before the deadline or stop.
  bool waitFor(std::chrono::milliseconds d, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

// Server host → IPv4 address, for dialing while everything is captured into a dead adapter.
class hostCache {
 public:
  using Resolver = std::function<common::Result<std::vector<wintunnel::IpAddress>>(const std::string& host)>;
  explicit hostCache(Resolver resolve = nullptr);

  void Remember(std::string_view host, const wintunnel::IpAddress& address);
  std::string Lookup(std::string_view host) const;
  std::vector<wintunnel::IpAddress> Known() const;
  // Literal IPv4 keys at once; other names resolved by one background task, not awaited.
  void Prefetch(const std::vector<std::string>& hosts);
  // Until the background resolutions started so far have ended (for tests and shutdown).
  void waitPrefetch();

 private:
  Resolver resolve_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> ips_;
  std::condition_variable idle_;
  int running_ = 0;
};

std::string normalizeHostKey(std::string_view host);
// The tunnel's neighbour on its /24: last octet 1, or 2 when the tunnel address ends in 1.
std::string wakeAddress(const wintunnel::IpAddress& tunnelIPv4);
// "zr-wake" to UDP port 9 of address; silent on failure.
void sendWakeDatagram(const std::string& address);

// The kill-switch hold of one connection series: the adapter that outlives the attempts,
// the host cache, the hand-over between attempts' outbound pumps and the release steps.
class AdapterHold : public std::enable_shared_from_this<AdapterHold> {
 public:
  using Factory = std::function<common::Result<std::unique_ptr<PacketDevice>>(const std::string&, int)>;
  // The adapter factory defaults to the platform's (InstallAdapterFactory), the firewall to
  // the installed one (InstallFirewall).
  explicit AdapterHold(Factory factory = nullptr, hostCache::Resolver resolve = nullptr,
                       std::shared_ptr<Firewall> firewall = nullptr);
  ~AdapterHold();

  struct Acquired {
    std::unique_ptr<PacketDevice> device;  // Close does nothing: the hold owns the adapter
    bool created = false;
  };
  common::Result<Acquired> Acquire(const std::string& name, int mtu);
  bool Armed() const;
  std::uint64_t LUID() const;
  void Release();
  void OnRelease(std::function<void()> f);
  // Waits (up to 3 s, waking it with datagrams) for the previous attempt's pump to leave the
  // adapter, then hands out the signal this attempt closes when its pump has returned.
  std::shared_ptr<ReaderSignal> BeginReader(std::stop_token ctx);
  void SetWakeTarget(const wintunnel::IpAddress& tunnelIPv4);
  hostCache& Hosts() { return *hosts_; }
  // Backs the held adapter with firewall rules that outlive this process: only the tunnel
  // interface and the provider's addresses seen so far (peers are added, never dropped, so
  // that any of them can be dialled by the next attempt). Nothing without a firewall.
  common::Status Guard(const std::string& tunnelInterface, const std::vector<wintunnel::IpAddress>& peers);
  bool Guarded() const;
  void SetAllowLAN(bool allow);
  bool AllowLAN() const;
  zr::Config dialConfig(zr::Config cfg) const;
  std::string String() const;

  static constexpr auto kReaderWait = std::chrono::seconds(3);

 private:
  Factory factory_;
  mutable std::mutex mu_;
  std::shared_ptr<PacketDevice> dev_;
  std::uint64_t luid_ = 0;
  std::string name_;
  int mtu_ = 0;
  bool armed_ = false;
  bool released_ = false;
  std::shared_ptr<ReaderSignal> reader_;
  std::string wakeTo_;
  std::shared_ptr<hostCache> hosts_;
  std::vector<std::function<void()>> onRelease_;
  std::shared_ptr<Firewall> firewall_;
  FirewallRules rules_;  // what the firewall lets through while guarded_
  bool guarded_ = false;
};

// The device an attempt gets from the hold: everything forwarded, Close a no-op.
class heldDevice : public PacketDevice, public LuidDevice, public ForceMTUDevice {
 public:
  explicit heldDevice(std::shared_ptr<PacketDevice> dev) : dev_(std::move(dev)) {}
  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) override {
    return dev_->Read(bufs, sizes, offset);
  }
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                    std::size_t offset) override {
    return dev_->Write(bufs, offset);
  }
  common::Result<int> MTU() override { return dev_->MTU(); }
  common::Result<std::string> Name() override { return dev_->Name(); }
  DeviceEvents& Events() override { return dev_->Events(); }
  int BatchSize() override { return dev_->BatchSize(); }
  common::Status Close() override { return {}; }
  std::uint64_t RefusedPackets() override { return dev_->RefusedPackets(); }
  std::uint64_t LUID() override {
    auto* l = dynamic_cast<LuidDevice*>(dev_.get());
    return l ? l->LUID() : 0;
  }
  void ForceMTU(int mtu) override {
    if (auto* f = dynamic_cast<ForceMTUDevice*>(dev_.get())) f->ForceMTU(mtu);
  }

 private:
  std::shared_ptr<PacketDevice> dev_;
};

}  // namespace client
