// src/wintunnel/preflight.h
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "common/error.h"

namespace wintunnel {

inline constexpr std::uint16_t kMachineAMD64 = 0x8664;

using Sha256 = std::array<std::uint8_t, 32>;

// The PE machine type of a file or an image in memory; 0 on any read error or header mismatch.
std::uint16_t peMachine(const std::filesystem::path& file);
std::uint16_t peMachine(std::span<const std::uint8_t> image);

// Whether a file carries a valid signature of the library's publisher (WinVerifyTrust on
// Windows). Asked only about files that are not the shipped copy.
using SignatureCheck = std::function<bool(const std::filesystem::path& file)>;

// Where the Wintun library is looked for, the copy the executable carries and what makes a
// file trusted: the library is loaded into the elevated tunnel, so a file someone planted
// in a writable folder must never pass for it.
struct WintunPlaces {
  std::filesystem::path executableDir;
  std::filesystem::path system32Dir;
  std::span<const std::uint8_t> embedded;  // empty when the build ships no copy
  std::optional<Sha256> shippedSha256;     // the shipped copy's hash from the build settings
  SignatureCheck signedByPublisher;        // none: no file counts as signed
};

enum class WintunVerdict { Shipped, Signed, NotAMD64, Untrusted };

// The decision on one file's bytes: an amd64 image that is byte-identical to the shipped
// copy, or else validly signed by the publisher. `isSigned` runs only when needed.
WintunVerdict judgeWintun(std::span<const std::uint8_t> image,
                          const std::optional<Sha256>& shippedSha256,
                          const std::function<bool()>& isSigned);

// judgeWintun on a file; a file that cannot be read is untrusted.
WintunVerdict judgeWintunFile(const std::filesystem::path& file, const WintunPlaces& places);

// The Windows check: a trusted amd64 wintun.dll next to the executable (written or replaced
// from the embedded copy when needed), else a trusted one in System32. Returns the full path
// to load.
common::Result<std::filesystem::path> checkWintunLibrary(const WintunPlaces& places);

// The platform's own check of the tunnel driver, installed once at start-up. Without one,
// CheckWintunDLL checks that /dev/net/tun opens (elsewhere than Windows) or fails.
void InstallWintunCheck(std::function<common::Status()> check);

}  // namespace wintunnel
