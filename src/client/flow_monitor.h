// src/client/flow_monitor.h
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace client {

// The flow layer's address record: 80 bytes, little-endian, as the Windows driver lays it out.
inline constexpr std::size_t kFlowAddrSize = 80;
using FlowAddr = std::array<std::uint8_t, kFlowAddrSize>;

inline constexpr std::uint8_t kFlowLayer = 2;
inline constexpr std::uint8_t kFlowEstablished = 1;
inline constexpr std::uint8_t kFlowDeleted = 2;

// One connection seen by the flow layer. Addresses are the record's 16 bytes as they are:
// the IPv6 address (IPv4 as ::ffff:a.b.c.d) stored as one little-endian 128-bit number.
struct Flow {
  std::uint8_t layer = 0;
  std::uint8_t event = 0;
  std::uint32_t processID = 0;
  std::uint8_t protocol = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::array<std::uint8_t, 16> localAddr{};
  std::array<std::uint8_t, 16> remoteAddr{};
  bool loopback = false;
  bool ipv6 = false;
};

// The fields the census reads; nothing for a record shorter than 80 bytes.
std::optional<Flow> ParseFlowAddr(std::span<const std::uint8_t> record);

// The record for a flow (the fields ParseFlowAddr reads; the rest zero). Used by monitors
// that see connections some other way than the driver.
FlowAddr encodeFlowAddr(const Flow& flow);

// An address in network order (4 bytes IPv4 or 16 bytes IPv6) in the record's form.
std::array<std::uint8_t, 16> flowAddrBytes(std::span<const std::uint8_t> networkOrder);

// What a receive ended with. The codes are the Windows error numbers the driver reports;
// the receive loop ends on the first three, any other failure is passed over.
inline constexpr std::uint32_t kFlowInvalidHandle = 6;
inline constexpr std::uint32_t kFlowShutDown = 232;  // no data: the monitor was shut down
inline constexpr std::uint32_t kFlowAborted = 995;
inline constexpr std::uint32_t kFlowFailed = 31;  // any other failure: the loop goes on

struct FlowReceive {
  std::uint32_t error = 0;  // 0: `size` bytes of the record were filled
  std::size_t size = 0;
};

// The platform's view of connections opened and closed on the machine (the driver's flow
// layer on Windows, the kernel's socket table on Linux). Receive runs on one thread;
// Shutdown may come from any other and makes a waiting or later Receive end with
// kFlowShutDown. Close comes once, after the receiving thread has left.
class FlowMonitor {
 public:
  virtual ~FlowMonitor() = default;
  // Waits for the next record.
  virtual FlowReceive Receive(std::span<std::uint8_t, kFlowAddrSize> record) = 0;
  // The executable of a process; "" when it cannot be read (gone, no access).
  virtual std::string ImageName(std::uint32_t processID) = 0;
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
};

// Opens the platform's monitor (the driver is loaded here). Installed once by the platform;
// without one the per-app census is unavailable.
using FlowMonitorFactory = std::function<common::Result<std::unique_ptr<FlowMonitor>>()>;
void InstallFlowMonitorFactory(FlowMonitorFactory factory);
common::Result<std::unique_ptr<FlowMonitor>> openFlowMonitor();

}  // namespace client
