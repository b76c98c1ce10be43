// src/platform/windows/windivert_flows.h
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/flow_monitor.h"
#include "common/win32.h"

namespace platform::windows {

// WinDivert's library and driver as the executable carries them.
struct WinDivertFiles {
  std::span<const std::uint8_t> dll;
  std::span<const std::uint8_t> sys;
};
inline constexpr const wchar_t* kWinDivertDll = L"WinDivert.dll";
inline constexpr const wchar_t* kWinDivertSys = L"WinDivert64.sys";

// The files this build ships; both empty when it ships none (OSTRELL_WINDIVERT_DLL/_SYS).
WinDivertFiles shippedWinDivert();

// Puts the files into dir (created with its parents): a file whose content is not exactly
// the shipped copy's is replaced whole through a temporary file and a rename, an identical
// one is left alone. Returns the library's absolute path.
common::Result<std::filesystem::path> extractDriverTo(const WinDivertFiles& files, const std::filesystem::path& dir);

// The same into the executable's folder + "windivert", or the temporary folder +
// "zr-windivert" when that folder cannot be found or made.
common::Result<std::filesystem::path> extractDriver(const WinDivertFiles& files);

// The flow layer of WinDivert, sniffing only: nothing is blocked or changed.
class WinDivertFlowMonitor : public client::FlowMonitor {
 public:
  // Installs the files (into dir when given), loads the library by its full path and opens
  // a flow handle for every flow.
  static common::Result<std::unique_ptr<WinDivertFlowMonitor>> Open(
      const WinDivertFiles& files, const std::optional<std::filesystem::path>& dir = std::nullopt);
  ~WinDivertFlowMonitor() override;

  client::FlowReceive Receive(std::span<std::uint8_t, client::kFlowAddrSize> record) override;
  std::string ImageName(std::uint32_t processID) override;
  void Shutdown() override;
  void Close() override;

 private:
  using OpenFn = HANDLE (*)(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
  using RecvFn = BOOL (*)(HANDLE handle, void* packet, UINT packetLen, UINT* recvLen, void* addr);
  using ShutdownFn = BOOL (*)(HANDLE handle, int how);
  using CloseFn = BOOL (*)(HANDLE handle);

  WinDivertFlowMonitor() = default;

  HMODULE dll_ = nullptr;
  OpenFn procOpen_ = nullptr;
  RecvFn procRecv_ = nullptr;
  CloseFn procClose_ = nullptr;
  ShutdownFn procShutdown_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> shutDown_{false};
};

// The full image path of a process in UTF-8 with A–Z lower-cased; "" when it cannot be read.
std::string processImageName(std::uint32_t processID);

// The flow monitor factory of the tunnel engine on Windows.
void InstallWinDivertFlowMonitorFactory();

}  // namespace platform::windows
