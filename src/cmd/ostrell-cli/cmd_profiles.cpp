// ostrell-cli profiles list | add <connection key> | delete <id>: the stored profiles.
#include <cstdio>

#include "app/conversions.h"
#include "authority/authority.h"
#include "command.h"
#include "common/async.h"
#include "common/net.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "zr/control_channel.h"
#include "zr/records.h"
#include "zr/settings.h"

namespace cli {
namespace {

// Lists, adds and deletes profiles in the local store, which each subcommand opens for itself.
// Adding goes through a fixed sequence: parse the key, check that the server is authorized, fetch
// the profile, and only then open the store and save. A failure at one step ends the command
// before the next. Opening prints its own error and yields null, so callers just return 1.
std::unique_ptr<profiledb::DB> openStore() {
  auto db = profiledb::Open();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return nullptr;
  }
  return std::move(*db);
}

int list() {
  auto db = openStore();
  if (!db) return 1;
  // One profile per line with tabs between id, label and node count; an empty store prints nothing
  // and still exits with 0.
  for (const auto& p : db->Snapshot()) {
    std::printf("%s\t%s\t%zu nodes\n", p.ID.c_str(), p.Label().c_str(), p.Nodes.size());
  }
  return 0;
}

int add(const GlobalOptions& opts, const std::string& key) {
  auto parsed = zr::ParseConfig(key);
  if (!parsed) return fail(parsed.error().message());
  const std::string server = common::joinHostPort(parsed->Host, static_cast<std::uint16_t>(parsed->ControlPort));
  const std::string token = parsed->Secret;
  // Must come before the fetch: a server that fails this check is never asked for a profile.
  if (auto st = authority::RequireAuthorizedServerWithClient(server, common::defaultHttpClient()); !st) {
    return fail(st.error().message());
  }
  zr::Config cfg = *parsed;
  cfg.DeviceID = deviceID(opts);
  cfg.ClientVersion = std::string(zr::kClientVersion);
  cfg.TransportPreference = opts.transport;
  auto fetched = common::runSync<common::Result<zr::Profile>>([cfg]() { return zr::FetchProfile(cfg); });
  if (!fetched) return fail(fetched.error().message());
  auto db = openStore();
  if (!db) return 1;
  // The result carries a status, the stored profile and a duplicate flag. The status has to be
  // checked before the other two are printed.
  auto saved = db->SaveProfileResult(server, token, app::profileInfo(*fetched));
  if (!saved.status) return fail(saved.status.error().message());
  std::printf("{\"profile\":%s,\"was_duplicate\":%s}\n", profiledb::encodeProfile(saved.profile).c_str(),
              saved.wasDuplicate ? "true" : "false");
  return 0;
}

int remove(const std::string& id) {
  auto db = openStore();
  if (!db) return 1;
  // Looking the id up first gives an unknown one its own message and exit status 1, without
  // calling Delete.
  if (!db->ByID(id)) return fail("profile not found: " + id);
  if (auto st = db->Delete(id); !st) return fail(st.error().message());
  std::printf("deleted %s\n", id.c_str());
  return 0;
}

// The word count must match exactly, so "add" without a key or "list" with an extra word ends in
// the usage message.
int run(const GlobalOptions& opts, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "list") return list();
  if (args.size() == 2 && args[0] == "add") return add(opts, args[1]);
  if (args.size() == 2 && args[0] == "delete") return remove(args[1]);
  return fail("usage: ostrell-cli profiles list | add <connection key> | delete <id>");
}

const Command reg("profiles",
                  "profiles list|add <key>|delete <id>   the stored profiles (add: trust check, fetch, save)",
                  run);

}  // namespace
}  // namespace cli
