// ostrell-cli: checks connection keys and talks to a provider from a shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "platform.h"
#include "app/app.h"
#include "app/device_id.h"
#include "common/args.h"
#include "zr/server_clock.h"

namespace cli {
namespace {

// The vector is built on the first call. Static Command objects in other files are constructed in
// an order the language leaves open, so a plain global could still be unbuilt when the first of
// them pushes its entry.
std::vector<CommandEntry>& registry() {
  static std::vector<CommandEntry> r;
  return r;
}

void usage(std::FILE* out) {
  std::fputs("usage: ostrell-cli [--transport auto|tcp|ws|udp|quic|https] [--device-id ID] <command>\n"
             "       ostrell-cli --restore-system-proxy   put back proxy settings an earlier run left set\n\ncommands:\n",
             out);
  for (const auto& c : commands()) std::fprintf(out, "  %s\n", c.usage);
  std::fputs(
      "\nenvironment:\n"
      "  OSTRELL_CLOCK_SOURCE  clock-source URL (\"none\" skips clock synchronisation)\n"
      "  SSL_CERT_FILE         CA bundle used instead of the system roots\n",
      out);
}

}  // namespace

Command::Command(const char* name, const char* usageText, CommandFunc run) {
  // The entry keeps both pointers and copies no text, so the strings passed in must live as long
  // as the table.
  registry().push_back({name, usageText, run});
}

const std::vector<CommandEntry>& commands() { return registry(); }

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

std::string deviceID(const GlobalOptions& opts) {
  if (!opts.deviceID.empty()) return opts.deviceID;
  return app::currentDeviceID();
}

}  // namespace cli

int main(int argc, char** argv) {
  common::useUTF8Console();
  std::vector<std::string> args = common::programArguments(argc, argv);
  // The restore-only start (the logon entry's command): no other work, no output.
  // (The ports are made only then: the first to install the IP helper decides how it works.)
  if (app::App::restoreOnlyRequested(args) && app::App::runSystemProxyRestoreOnly(args, cli::desktopPorts())) {
    return 0;
  }
  cli::GlobalOptions opts;
  std::size_t i = 0;
  // Parsing stops at the first word without a leading "--" and leaves i on it. With `--transport
  // ws foo --x`, i ends at 2 on "foo", and --x is left for the command.
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    // An option given as the last word has no value, fails this test and ends in the usage text
    // with status 2.
    if (args[i] == "--transport" && i + 1 < args.size()) {
      opts.transport = args[++i];
    } else if (args[i] == "--device-id" && i + 1 < args.size()) {
      opts.deviceID = args[++i];
    } else if (args[i] == "--help") {
      cli::usage(stdout);
      return 0;
    } else {
      cli::usage(stderr);
      return 2;
    }
  }
  // A variable that is set but empty counts as unset, so the clock sources stay as they were.
  if (const char* src = std::getenv("OSTRELL_CLOCK_SOURCE"); src && *src) {
    if (std::strcmp(src, "none") == 0) zr::setClockSources({});
    else zr::setClockSources({src});
  }
  if (i < args.size()) {
    for (const auto& c : cli::commands()) {
      if (args[i] == c.name) {
        return c.run(opts, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
      }
    }
  }
  // Reached when no command word was given or no registered name equals it.
  cli::usage(stderr);
  return 2;
}
