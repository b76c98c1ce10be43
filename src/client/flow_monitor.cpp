// The flow record and the installed flow monitor.
#include "client/flow_monitor.h"

#include <algorithm>
#include <mutex>

namespace client {
namespace {

// Converts between the 80-byte flow record and Flow, and keeps the factory that opens the
// platform's monitor. Parsing and encoding share these offsets, so changing one moves both sides
// together.
constexpr std::size_t kLayer = 8, kEvent = 9, kFlags = 10, kPID = 32, kLocalAddr = 36,
                      kRemoteAddr = 52, kLocalPort = 68, kRemotePort = 70, kProtocol = 72;
constexpr std::uint8_t kLoopbackBit = 1u << 2, kIPv6Bit = 1u << 4;

// Built byte by byte, so neither host byte order nor alignment matters: the bytes BB 01 give
// 0x01BB, port 443.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::mutex factoryMu;
// A local static is built on first use, so an install during static initialisation finds it ready.
FlowMonitorFactory& factorySlot() {
  static FlowMonitorFactory f;
  return f;
}

}  // namespace

std::optional<Flow> ParseFlowAddr(std::span<const std::uint8_t> record) {
  if (record.size() < kFlowAddrSize) return std::nullopt;
  const std::uint8_t* r = record.data();
  Flow f;
  f.layer = r[kLayer];
  f.event = r[kEvent];
  // The flags are tested bit by bit: 0x14 means both loopback and IPv6, and other bits are
  // ignored.
  f.loopback = (r[kFlags] & kLoopbackBit) != 0;
  f.ipv6 = (r[kFlags] & kIPv6Bit) != 0;
  f.processID = le32(r + kPID);
  std::copy_n(r + kLocalAddr, 16, f.localAddr.begin());
  std::copy_n(r + kRemoteAddr, 16, f.remoteAddr.begin());
  f.localPort = le16(r + kLocalPort);
  f.remotePort = le16(r + kRemotePort);
  f.protocol = r[kProtocol];
  return f;
}

FlowAddr encodeFlowAddr(const Flow& flow) {
  FlowAddr r{};
  r[kLayer] = flow.layer;
  r[kEvent] = flow.event;
  r[kFlags] = static_cast<std::uint8_t>((flow.loopback ? kLoopbackBit : 0) | (flow.ipv6 ? kIPv6Bit : 0));
  put32(&r[kPID], flow.processID);
  std::copy(flow.localAddr.begin(), flow.localAddr.end(), r.begin() + kLocalAddr);
  std::copy(flow.remoteAddr.begin(), flow.remoteAddr.end(), r.begin() + kRemoteAddr);
  put16(&r[kLocalPort], flow.localPort);
  put16(&r[kRemotePort], flow.remotePort);
  r[kProtocol] = flow.protocol;
  return r;
}

std::array<std::uint8_t, 16> flowAddrBytes(std::span<const std::uint8_t> networkOrder) {
  std::array<std::uint8_t, 16> v6{};
  if (networkOrder.size() == 4) {
    v6[10] = 0xff;
    v6[11] = 0xff;
    std::copy(networkOrder.begin(), networkOrder.end(), v6.begin() + 12);
  } else if (networkOrder.size() == 16) {
    std::copy(networkOrder.begin(), networkOrder.end(), v6.begin());
  }
  std::reverse(v6.begin(), v6.end());
  return v6;
}

void InstallFlowMonitorFactory(FlowMonitorFactory factory) {
  std::lock_guard lock(factoryMu);
  factorySlot() = std::move(factory);
}

common::Result<std::unique_ptr<FlowMonitor>> openFlowMonitor() {
  FlowMonitorFactory factory;
  {
    std::lock_guard lock(factoryMu);
    // Copied under the lock but called after it is released, so a slow open does not hold up an
    // install.
    factory = factorySlot();
  }
  if (!factory) return common::Error("no per-app flow monitor on this platform");
  return factory();
}

}  // namespace client
