// Prerequisites of a full tunnel: the tunnel driver and its library.
#include "wintunnel/preflight.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "wintunnel/network.h"

namespace wintunnel {
namespace {

// Built byte by byte, so p needs no alignment and the host's byte order does not matter. Four
// bytes must be readable.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The library is a few hundred KiB; anything far larger is not it.
constexpr std::uintmax_t kMaxLibrarySize = 16u << 20;

// The size is checked first, so an oversized file is refused without loading it; exactly 16 MiB
// still passes. An empty file gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> readSmallFile(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec || size > kMaxLibrarySize) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Replaced whole: never half a library, never written through a link planted at the name.
bool writeWhole(const std::filesystem::path& p, std::span<const std::uint8_t> data) {
  return common::writeFileAtomic(
             p, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
      .ok();
}

bool trusted(WintunVerdict v) { return v == WintunVerdict::Shipped || v == WintunVerdict::Signed; }

// The second text also covers a file that could not be read or was too large, since
// judgeWintunFile reports both as Untrusted.
std::string refusal(const std::filesystem::path& p, WintunVerdict v) {
  if (v == WintunVerdict::NotAMD64) return p.string() + " is not an amd64 library";
  return p.string() + " is neither the shipped copy nor signed by its publisher";
}

std::mutex checkMu;
// The function-local static is built on first use, so a check can be installed during static
// initialization. Callers hold checkMu while they use the reference.
std::function<common::Status()>& installedCheck() {
  static std::function<common::Status()> check;
  return check;
}

}  // namespace

// Returns the machine field of a PE header, or 0 when the image has none. Bytes 60 to 63 hold the
// header's offset; there, 'PE' and two zeros come before the two machine bytes. With offset 128
// the image needs at least 134 bytes, and 0x64 0x86 at 132 reads as 0x8664.
std::uint16_t peMachine(std::span<const std::uint8_t> image) {
  if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return 0;
  const std::uint64_t offset = le32(&image[60]);
  // The sum is made in 64 bits; in 32 bits an offset near 4 GiB would wrap and pass.
  if (offset + 6 > image.size()) return 0;
  const auto* pe = &image[offset];
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return 0;
  return static_cast<std::uint16_t>(pe[4] | pe[5] << 8);
}

std::uint16_t peMachine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::vector<std::uint8_t> head(64);
  if (!in.read(reinterpret_cast<char*>(head.data()), 64)) return 0;
  if (head[0] != 'M' || head[1] != 'Z') return 0;
  const std::uint32_t offset = le32(&head[60]);
  in.seekg(offset);
  std::array<std::uint8_t, 6> pe{};
  // An offset past the end of the file makes this read fail, which stands in for the size test of
  // the other overload.
  if (!in || !in.read(reinterpret_cast<char*>(pe.data()), pe.size())) return 0;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return 0;
  return static_cast<std::uint16_t>(pe[4] | pe[5] << 8);
}

// The machine test comes first, so a matching digest or signature cannot admit a library for
// another architecture. isSigned runs only when the digest did not settle it; with neither digest
// nor callback, an amd64 image is Untrusted.
WintunVerdict judgeWintun(std::span<const std::uint8_t> image,
                          const std::optional<Sha256>& shippedSha256,
                          const std::function<bool()>& isSigned) {
  if (peMachine(image) != kMachineAMD64) return WintunVerdict::NotAMD64;
  if (shippedSha256 && common::sha256(image) == *shippedSha256) return WintunVerdict::Shipped;
  if (isSigned && isSigned()) return WintunVerdict::Signed;
  return WintunVerdict::Untrusted;
}

WintunVerdict judgeWintunFile(const std::filesystem::path& file, const WintunPlaces& places) {
  const auto bytes = readSmallFile(file);
  if (!bytes) return WintunVerdict::Untrusted;
  std::function<bool()> isSigned;
  if (places.signedByPublisher) isSigned = [&] { return places.signedByPublisher(file); };
  return judgeWintun(*bytes, places.shippedSha256, isSigned);
}

// Tries the file next to the executable, then the embedded copy written to that same path, then
// system32Dir, and collects refusals for the final error. The written file is judged from disk
// like a found one, so being embedded is not enough to pass. A failed write adds no refusal and
// the search goes on.
common::Result<std::filesystem::path> checkWintunLibrary(const WintunPlaces& places) {
  std::vector<std::string> refused;
  const auto path = places.executableDir / "wintun.dll";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const auto v = judgeWintunFile(path, places);
    if (trusted(v)) return path;
    refused.push_back(refusal(path, v));
  }
  // Only the shipped copy is ever written; it replaces whatever was refused above.
  if (!places.embedded.empty() && writeWhole(path, places.embedded)) {
    const auto v = judgeWintunFile(path, places);
    if (trusted(v)) return path;
    refused.push_back(refusal(path, v));
  }
  const auto system = places.system32Dir / "wintun.dll";
  if (std::filesystem::exists(system, ec)) {
    const auto v = judgeWintunFile(system, places);
    if (trusted(v)) return system;
    refused.push_back(refusal(system, v));
  }
  std::string text = fmt::format(
      "no {}-compatible wintun.dll was found or could be extracted next to the client "
      "executable; run from a writable folder or place the signed {} Wintun DLL next to the app",
      "amd64", "amd64");
  if (!refused.empty()) text += fmt::format(" (refused: {})", fmt::join(refused, "; "));
  return common::Error(std::move(text));
}

void InstallWintunCheck(std::function<common::Status()> check) {
  std::lock_guard lock(checkMu);
  installedCheck() = std::move(check);
}

common::Status CheckWintunDLL() {
  std::function<common::Status()> check;
  {
    std::lock_guard lock(checkMu);
    check = installedCheck();
  }
  // Runs on a copy outside the lock, so a check that itself calls InstallWintunCheck does not
  // deadlock.
  if (check) return check();
#ifdef _WIN32
  return common::Error("wintunnel: no tunnel library check installed");
#else
  // On Linux the tunnel driver is the kernel's TUN: the check is that it can be opened.
  std::FILE* f = std::fopen("/dev/net/tun", "r+");
  if (!f) {
    const std::error_code err(errno, std::generic_category());
    return common::Errorf("/dev/net/tun cannot be opened: {}", err.message());
  }
  // Opening the device alone creates no interface, so closing it leaves nothing behind.
  std::fclose(f);
  return {};
#endif
}

}  // namespace wintunnel
