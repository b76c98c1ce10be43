// src/app/device_id.cpp
#include "app/device_id.h"

#include <chrono>

#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/random.h"
#include "common/text.h"
#include "profiledb/store.h"

namespace app {
namespace {

constexpr std::string_view kDevicePrefix = "windows-";

std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

}  // namespace

std::filesystem::path appDataDir() { return profiledb::storeDir(); }

std::string fallbackDeviceID() {
  if (auto b = common::randomBytes(16)) return common::hexEncode(*b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return base36(static_cast<std::uint64_t>(ns));
}

std::string currentDeviceID() {
  const auto dir = appDataDir();
  const auto file = dir / "device.id";
  // A link planted at the name is neither read (its target would become our id) nor
  // written through: a fresh id replaces it.
  if (auto content = common::readFileNoFollow(file)) {
    const auto id = common::trimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  const std::string id = std::string(kDevicePrefix) + fallbackDeviceID();
  if (!common::createPrivateDirs(dir)) return id;
  // A failed write only means a new id next time.
  (void)common::writeFileAtomic(file, id);
  return id;
}

}  // namespace app
