// src/client/flow_tracker.h
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "client/flow_monitor.h"
#include "common/error.h"

namespace client {

// Which executable owns the connections open on each local port, from the flow records of a
// monitor. Only connections opened after the start are seen.
class FlowTracker {
 public:
  static constexpr std::size_t kPidCacheLimit = 512;

  // Starts the receive task over monitor. The tracker closes itself when ctx ends.
  // With a filter, processes it refuses own no flows (the census of another user's run).
  static std::shared_ptr<FlowTracker> start(std::stop_token ctx, std::unique_ptr<FlowMonitor> monitor,
                                            std::function<bool(std::uint32_t)> processFilter = {});
  ~FlowTracker();
  FlowTracker(const FlowTracker&) = delete;
  FlowTracker& operator=(const FlowTracker&) = delete;

  // Executable path → live flows counted for it.
  std::map<std::string, int> Census() const;
  // Shuts the monitor down, waits for the receive task and closes the monitor; acts once.
  void Close();
  // The executable of a process ("" for 0, 4, processes that cannot be read and those the
  // filter refuses), cached.
  std::string exeForPID(std::uint32_t processID);

 private:
  struct FlowKey {
    std::uint8_t protocol;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::array<std::uint8_t, 16> remoteAddr;
    auto operator<=>(const FlowKey&) const = default;
  };
  struct PortKey {
    std::uint8_t protocol;
    std::uint16_t localPort;
    auto operator<=>(const PortKey&) const = default;
  };
  struct PortEntry {
    std::string exe;
    int refs = 0;
  };

  explicit FlowTracker(std::unique_ptr<FlowMonitor> monitor);
  void receiveLoop();
  void handle(const Flow& flow);

  std::unique_ptr<FlowMonitor> monitor_;
  std::function<bool(std::uint32_t)> processFilter_;
  mutable std::shared_mutex mu_;  // flows_ and byPort_
  std::map<FlowKey, std::string> flows_;
  std::map<PortKey, PortEntry> byPort_;
  std::mutex pidMu_;
  std::unordered_map<std::uint32_t, std::string> pidCache_;
  std::once_flag closeOnce_;
  std::thread receiver_;
  std::optional<std::stop_callback<std::function<void()>>> onCtxEnd_;  // last: goes first
};

// A tracker over the platform's flow monitor (InstallFlowMonitorFactory).
common::Result<std::shared_ptr<FlowTracker>> NewFlowTracker(std::stop_token ctx,
                                                            std::function<bool(std::uint32_t)> processFilter = {});

}  // namespace client
