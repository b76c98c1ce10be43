// ostrell-cli trust <server>: tells whether a control server is trusted.
#include <cstdio>
#include <cstdlib>

#include "authority/authority.h"
#include "authority/settings.h"
#include "command.h"

namespace cli {
namespace {

int run(const GlobalOptions&, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: ostrell-cli trust <server>");
  // Development overrides, so that a local manifest server can stand in for the provider's.
  auto settings = authority::currentSettings();
  if (const char* url = std::getenv("OSTRELL_MANIFEST_URL"); url && *url) settings.manifestURL = url;
  if (const char* key = std::getenv("OSTRELL_MANIFEST_KEY"); key && *key) settings.publicKey = key;
  authority::setSettings(settings);
  const auto st =
      authority::RequireAuthorizedServerWithClient(args[0], common::defaultHttpClient());
  if (!st) return fail(st.error().message());
  std::printf("trusted: %s\n", authority::normalizedAuthorityHost(args[0]).c_str());
  return 0;
}

const Command reg("trust", "trust <server>             tell whether a control server is trusted",
                  run);

}  // namespace
}  // namespace cli
