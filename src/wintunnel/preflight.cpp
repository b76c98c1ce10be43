// Prerequisites of a full tunnel: the tunnel driver and its library.
#include "wintunnel/preflight.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/atomic_file.h"
#include "wintunnel/network.h"

namespace wintunnel {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

bool isAMD64(const std::filesystem::path& p) { return peMachine(p) == kMachineAMD64; }

// Replaced whole: never half a library, never written through a link planted at the name.
bool writeWhole(const std::filesystem::path& p, std::span<const std::uint8_t> data) {
  return common::writeFileAtomic(
             p, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
      .ok();
}

}  // namespace

std::uint16_t peMachine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::array<std::uint8_t, 64> dos{};
  if (!in.read(reinterpret_cast<char*>(dos.data()), dos.size())) return 0;
  if (dos[0] != 'M' || dos[1] != 'Z') return 0;
  const std::uint32_t offset = le32(&dos[60]);
  in.seekg(offset);
  std::array<std::uint8_t, 6> pe{};
  if (!in || !in.read(reinterpret_cast<char*>(pe.data()), pe.size())) return 0;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return 0;
  return static_cast<std::uint16_t>(pe[4] | pe[5] << 8);
}

common::Status checkWintunLibrary(const WintunPlaces& places) {
  const auto path = places.executableDir / "wintun.dll";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (writeWhole(path, places.embedded)) return {};
  } else {
    if (isAMD64(path)) return {};
    if (writeWhole(path, places.embedded) && isAMD64(path)) return {};
  }
  const auto system = places.system32Dir / "wintun.dll";
  if (std::filesystem::exists(system, ec) && isAMD64(system)) return {};
  return common::Errorf(
      "no {}-compatible wintun.dll was found or could be extracted next to the client "
      "executable; run from a writable folder or place the signed {} Wintun DLL next to the app",
      "amd64", "amd64");
}

// On Linux the tunnel driver is the kernel's TUN: the check is that it can be opened.
common::Status CheckWintunDLL() {
  std::FILE* f = std::fopen("/dev/net/tun", "r+");
  if (!f) {
    const std::error_code err(errno, std::generic_category());
    return common::Errorf("/dev/net/tun cannot be opened: {}", err.message());
  }
  std::fclose(f);
  return {};
}

}  // namespace wintunnel
