// ostrell-cli profile <connection key>: fetches and prints the account's profile.
#include <cstdio>

#include "command.h"
#include "common/async.h"
#include "zr/control_channel.h"
#include "zr/records.h"
#include "zr/settings.h"

namespace cli {
namespace {

// Turns a connection key into a configuration, adds the device id, client version and transport
// preference, fetches the profile and prints it encoded on standard output. Errors go to standard
// error with exit status 1.
int run(const GlobalOptions& opts, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: ostrell-cli profile <connection key>");
  auto cfg = zr::ParseConfig(args[0]);
  if (!cfg) return fail(cfg.error().message());
  cfg->DeviceID = deviceID(opts);
  cfg->ClientVersion = std::string(zr::kClientVersion);
  cfg->TransportPreference = opts.transport;
  // Blocks until the asynchronous fetch has finished, so the result can be checked in plain
  // sequence.
  auto profile = common::runSync<common::Result<zr::Profile>>(
      [c = *cfg]() { return zr::FetchProfile(c); });
  if (!profile) return fail(profile.error().message());
  std::printf("%s\n", zr::encodeProfile(*profile).c_str());
  return 0;
}

const Command reg("profile", "profile <connection key>   fetch and print the account's profile", run);

}  // namespace
}  // namespace cli
