// src/wintunnel/preflight.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"

namespace wintunnel {

inline constexpr std::uint16_t kMachineAMD64 = 0x8664;

// The PE machine type of a file; 0 on any read error or header mismatch.
std::uint16_t peMachine(const std::filesystem::path& file);

// Where the Wintun library is looked for, and the copy the executable carries.
struct WintunPlaces {
  std::filesystem::path executableDir;
  std::filesystem::path system32Dir;
  std::span<const std::uint8_t> embedded;
};

// The Windows check: an amd64 wintun.dll next to the executable (written or replaced
// from the embedded copy when needed), else one in System32.
common::Status checkWintunLibrary(const WintunPlaces& places);

}  // namespace wintunnel
