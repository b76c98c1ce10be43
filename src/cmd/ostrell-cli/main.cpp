// ostrell-cli: checks connection keys and talks to a provider from a shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/bytes.h"
#include "common/random.h"
#include "common/text.h"
#include "zr/control_channel.h"
#include "zr/records.h"
#include "zr/server_clock.h"
#include "zr/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrell-cli [--transport auto|tcp|ws] [--device-id ID] profile <connection key>\n"
    "\n"
    "environment:\n"
    "  OSTRELL_CLOCK_SOURCE  clock-source URL (\"none\" skips clock synchronisation)\n"
    "  SSL_CERT_FILE         CA bundle used instead of the system roots\n";

// Until the application's device id exists, each run uses a fresh one of the same form.
std::string runDeviceID() {
  auto b = common::randomBytes(16);
  if (!b) return "windows-" + std::to_string(std::rand());
  return "windows-" + common::hexEncode(*b);
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int cmdProfile(const std::string& key, const std::string& transport, const std::string& deviceID) {
  auto cfg = zr::ParseConfig(key);
  if (!cfg) return fail(cfg.error().message());
  cfg->DeviceID = deviceID.empty() ? runDeviceID() : deviceID;
  cfg->ClientVersion = std::string(zr::kClientVersion);
  cfg->TransportPreference = transport;
  auto profile = common::runSync<common::Result<zr::Profile>>(
      [c = *cfg]() { return zr::FetchProfile(c); });
  if (!profile) return fail(profile.error().message());
  std::printf("%s\n", zr::encodeProfile(*profile).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string transport, deviceID;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    if (args[i] == "--transport" && i + 1 < args.size()) {
      transport = args[++i];
    } else if (args[i] == "--device-id" && i + 1 < args.size()) {
      deviceID = args[++i];
    } else if (args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (const char* src = std::getenv("OSTRELL_CLOCK_SOURCE"); src && *src) {
    if (std::strcmp(src, "none") == 0) zr::setClockSources({});
    else zr::setClockSources({src});
  }
  if (i + 2 == args.size() && args[i] == "profile") return cmdProfile(args[i + 1], transport, deviceID);
  std::fputs(kUsage, stderr);
  return 2;
}
