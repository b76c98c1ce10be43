// ostrell-cli trust <server>: tells whether a control server is trusted.
#include <cstdio>
#include <cstdlib>

#include "authority/authority.h"
#include "authority/settings.h"
#include "command.h"
#include "platform.h"

namespace cli {
namespace {

// Applies the environment's overrides to the trust settings, then runs the authorization check on
// the given server. The overrides must come first for the check to use them. Exit status 0 means
// trusted; a refusal and a failed check both give 1.
int run(const GlobalOptions&, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: ostrell-cli trust <server>");
  applyManifestOverrides();
  const auto st =
      authority::RequireAuthorizedServerWithClient(args[0], common::defaultHttpClient());
  if (!st) return fail(st.error().message());
  // Prints the normalized host, which may differ from the text that was typed.
  std::printf("trusted: %s\n", authority::normalizedAuthorityHost(args[0]).c_str());
  return 0;
}

const Command reg("trust", "trust <server>             tell whether a control server is trusted",
                  run);

}  // namespace
}  // namespace cli
