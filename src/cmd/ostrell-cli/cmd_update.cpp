// ostrell-cli update check|start, ostrell-cli diagnostics [--reset] and ostrell-cli support
// list|send|news: the page's help and update methods from a shell.
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>

#include "command.h"
#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/json.h"
#include "platform.h"

namespace cli {
namespace {

namespace json = boost::json;

// Prints the answer's value (a string as its text, anything else as JSON) or its error,
// and events as "event <name> <payload>" when wanted.
int callAndPrint(const std::string& method, const std::vector<std::string>& args, bool events) {
  applyManifestOverrides();
  return callApp(method, args, [events](const std::string& message) {
    boost::system::error_code ec;
    const auto v = json::parse(message, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    if (o.at("t") == "ev") {
      if (events) std::printf("event %s %s\n", std::string(o.at("n").as_string()).c_str(),
                              json::serialize(o.at("p")).c_str());
    } else if (o.at("ok").as_bool()) {
      const auto& val = o.at("v");
      if (val.is_string()) std::fputs(std::string(val.get_string()).c_str(), stdout);
      else std::printf("%s\n", json::serialize(val).c_str());
    } else {
      std::fprintf(stderr, "%s\n", std::string(o.at("e").as_string()).c_str());
    }
    std::fflush(stdout);
  });
}

int update(const GlobalOptions&, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "check") return callAndPrint("CheckWindowsUpdate", {}, false);
  if (args.size() == 1 && args[0] == "start") return callAndPrint("StartWindowsUpdate", {}, true);
  return fail("usage: ostrell-cli update check|start");
}

int diagnostics(const GlobalOptions&, const std::vector<std::string>& args) {
  if (args.empty()) return callAndPrint("TunnelDiagnostics", {}, false);
  if (args.size() == 1 && args[0] == "--reset") return callAndPrint("ResetTunnelDiagnostics", {}, false);
  return fail("usage: ostrell-cli diagnostics [--reset]");
}

int support(const GlobalOptions&, const std::vector<std::string>& args) {
  const char* usage = "usage: ostrell-cli support list|news <profile> | send <profile> <text> [--file PATH]";
  if (args.size() == 2 && args[0] == "list") return callAndPrint("FetchSupportMessages", {common::jsonQuote(args[1])}, false);
  if (args.size() == 2 && args[0] == "news") return callAndPrint("FetchNews", {common::jsonQuote(args[1])}, false);
  if ((args.size() == 3 || args.size() == 5) && args[0] == "send") {
    common::JsonWriter w;
    w.beginObject().field("profileId", args[1]).field("text", args[2]);
    if (args.size() == 5) {
      if (args[3] != "--file") return fail(usage);
      auto data = common::readFile(args[4]);
      if (!data) return fail(data.error().message());
      w.key("attachment").beginObject();
      w.field("name", std::filesystem::path(args[4]).filename().string());
      w.field("mime", "application/octet-stream");
      w.field("data", common::base64Encode(common::asBytes(*data)));
      w.endObject();
    }
    w.endObject();
    return callAndPrint("SendSupportMessage", {w.str()}, false);
  }
  return fail(usage);
}

const Command regUpdate("update",
                        "update check|start                    looks for a newer build in the signed manifest; start "
                        "downloads, verifies and runs its installer",
                        update);
const Command regDiagnostics("diagnostics", "diagnostics [--reset]                 the diagnostics report (cleared first with --reset)",
                             diagnostics);
const Command regSupport("support",
                         "support list|news <profile>           the support chat or the provider's news; support send "
                         "<profile> <text> [--file PATH] writes to support",
                         support);

}  // namespace
}  // namespace cli
