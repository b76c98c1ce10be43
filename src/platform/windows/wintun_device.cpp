// The packet device over Wintun.
#include "platform/windows/wintun_device.h"

#include <algorithm>
#include <cstring>

#include "client/tunnel.h"
#include "common/bytes.h"
#include "common/crypto.h"

namespace platform::windows {

GUID wintunAdapterGuid(std::string_view name) {
  std::string seed = std::string("Ostrell Wintun adapter") + '\0';
  seed.append(name);
  const auto h = common::sha256(common::asBytes(seed));
  std::uint8_t b[16];
  std::copy_n(h.begin(), 16, b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x80);  // version 8
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC's variant
  GUID g{};
  g.Data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<unsigned short>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<unsigned short>((b[6] << 8) | b[7]);
  std::copy_n(b + 8, 8, g.Data4);
  return g;
}

common::Result<std::unique_ptr<WintunDevice>> WintunDevice::Create(const std::string& name,
                                                                   int mtu) {
  auto api = loadWintun();
  if (!api) return std::move(api).error();
  const auto& w = **api;
  const std::wstring wname = widen(name);
  const GUID guid = wintunAdapterGuid(name);
  WintunAdapterHandle adapter = w.CreateAdapter(wname.c_str(), wname.c_str(), &guid);
  if (adapter == nullptr) return lastError("WintunCreateAdapter");
  ULONG64 luid = 0;
  w.GetAdapterLUID(adapter, &luid);
  WintunSessionHandle session = w.StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    auto err = lastError("WintunStartSession");
    w.CloseAdapter(adapter);
    return err;
  }
  Handle closeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!closeEvent) {
    auto err = lastError("CreateEventW");
    w.EndSession(session);
    w.CloseAdapter(adapter);
    return err;
  }
  return std::unique_ptr<WintunDevice>(new WintunDevice(std::move(*api), adapter, session,
                                                        std::move(closeEvent), name, mtu, luid));
}

// Members initialize in declaration order, so api_ is already set when readWait_ is fetched
// through it; the parameter api has been moved from by then.
WintunDevice::WintunDevice(std::shared_ptr<const WintunApi> api, WintunAdapterHandle adapter,
                           WintunSessionHandle session, Handle closeEvent, std::string name,
                           int mtu, std::uint64_t luid)
    : api_(std::move(api)),
      adapter_(adapter),
      session_(session),
      readWait_(api_->GetReadWaitEvent(session)),
      closeEvent_(std::move(closeEvent)),
      name_(std::move(name)),
      luid_(luid),
      mtu_(mtu) {}

WintunDevice::~WintunDevice() { (void)Close(); }

bool WintunDevice::enter() { return gate_.enter(); }

void WintunDevice::leave() { gate_.leave(); }

// Blocks only while nothing has been read. After the first packet it takes what the ring still
// holds, up to the shorter of bufs and sizes, and returns without waiting again.
common::Result<std::size_t> WintunDevice::Read(std::span<const std::span<std::uint8_t>> bufs,
                                               std::span<std::size_t> sizes, std::size_t offset) {
  if (bufs.empty()) return std::size_t{0};
  if (!enter()) return common::ErrClosed;
  struct Leave {
    WintunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};

  const std::size_t limit = std::min(bufs.size(), sizes.size());
  std::size_t n = 0;
  while (n < limit) {
    DWORD size = 0;
    BYTE* packet = api_->ReceivePacket(session_, &size);
    if (packet != nullptr) {
      // The first test below keeps the subtraction from wrapping. With a 1500-byte buffer and
      // offset 16, packets up to 1484 bytes fit.
      auto buf = bufs[n];
      // A packet that does not fit is dropped rather than handed over cut short.
      if (buf.size() > offset && size <= buf.size() - offset) {
        std::memcpy(buf.data() + offset, packet, size);
        // The size leaves out the offset. n moves on only for a kept packet, so a dropped one's
        // slot is reused.
        sizes[n++] = size;
      }
      api_->ReleaseReceivePacket(session_, packet);
      continue;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return n > 0 ? common::Result<std::size_t>(n) : common::ErrClosed;
    if (err != ERROR_NO_MORE_ITEMS) {
      if (n > 0) break;  // hand over what was read; the error comes back on the next call
      return winError("wintun: receive", err);
    }
    if (n > 0) break;  // the ring is drained
    // If both events are signaled the lower index is reported, so the ring is tried again before
    // the close is noticed.
    const HANDLE events[2] = {readWait_, closeEvent_.get()};
    const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return common::ErrClosed;
    if (r != WAIT_OBJECT_0) return lastError("wintun: wait for packets");
  }
  return n;
}

// The result counts buffers dealt with, including skipped and dropped ones, so it is not the
// number of packets sent. An error return gives no count, even if earlier buffers were already
// sent.
common::Result<std::size_t> WintunDevice::Write(
    std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) {
  if (!enter()) return common::ErrClosed;
  struct Leave {
    WintunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  std::size_t n = 0;
  for (const auto& buf : bufs) {
    // Testing for size <= offset first keeps the subtraction from wrapping. With offset 16, a
    // 16-byte buffer is skipped, 65551 bytes pass as a 65535-byte packet, and 65552 are skipped.
    if (buf.size() <= offset || buf.size() - offset > kWintunMaxIpPacketSize) {
      ++n;
      continue;
    }
    const auto size = static_cast<DWORD>(buf.size() - offset);
    BYTE* packet = api_->AllocateSendPacket(session_, size);
    if (packet == nullptr) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return common::ErrClosed;
      // A full ring drops the packet, as a congested link would.
      if (err == ERROR_BUFFER_OVERFLOW) {
        ++n;
        continue;
      }
      return winError("wintun: send", err);
    }
    std::memcpy(packet, buf.data() + offset, size);
    api_->SendPacket(session_, packet);
    ++n;
  }
  return n;
}

common::Result<int> WintunDevice::MTU() {
  if (gate_.closed()) return common::ErrClosed;
  std::lock_guard lock(mu_);
  return mtu_;
}

common::Result<std::string> WintunDevice::Name() { return name_; }

void WintunDevice::ForceMTU(int mtu) {
  if (gate_.closed()) return;
  {
    std::lock_guard lock(mu_);
    mtu_ = mtu;
  }
  events_.post(client::DeviceEvent::MTUUpdate);
}

common::Status WintunDevice::Close() {
  // The close event wakes a reader waiting for packets, so the wait for it to leave ends.
  if (!gate_.close([&] { ::SetEvent(closeEvent_.get()); })) return {};
  events_.post(client::DeviceEvent::Down);
  events_.close();
  api_->EndSession(session_);
  // Closing the last handle removes the adapter with its addresses and routes.
  api_->CloseAdapter(adapter_);
  return {};
}

void InstallWintunAdapterFactory() {
  client::InstallAdapterFactory(
      [](const std::string& name, int mtu) -> common::Result<std::unique_ptr<client::PacketDevice>> {
        auto dev = WintunDevice::Create(name, mtu);
        if (!dev) return std::move(dev).error();
        return std::unique_ptr<client::PacketDevice>(std::move(*dev));
      });
}

}  // namespace platform::windows
