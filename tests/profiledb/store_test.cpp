// tests/profiledb/store_test.cpp
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/text.h"
#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "common/user_dirs.h"
#include "profiledb/store.h"
#include "temp_home.h"

namespace profiledb {
namespace {

using profiledb_test::readAll;
using profiledb_test::TempHome;
using profiledb_test::writeAll;

ProfileInfo infoWithNodes(std::vector<std::string> ids) {
  ProfileInfo info;
  info.Username = " alice ";
  info.Transport = " TCP ";
  info.Cipher = " aes-128-gcm ";
  info.SupportURL = " https://support.example/ ";
  for (const auto& id : ids) {
    Node n;
    n.ID = id;
    n.Host = "zr://" + id + ".example:8443/";
    n.ControlPort = 8443;
    info.Nodes.push_back(n);
  }
  return info;
}

// GoogleTest builds a new fixture for each test, so no test sees another's profiles.
class Store : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded with
  // EXPECT and an empty DB is returned, which lets the caller dereference the pointer.
  std::unique_ptr<DB> open() {
    auto db = Open();
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : std::make_unique<DB>();
  }
  // The file as a freshly opened store sees it.
  std::vector<Profile> reread() {
    // Opening a second store shows what reached the disk rather than what the tested store holds
    // in memory. Loading normalises, so this is not a view of the raw bytes; use readAll for
    // those.
    auto db = openFile(home_.file());
    EXPECT_TRUE(db) << db.error().message();
    return db ? (*db)->Snapshot() : std::vector<Profile>{};
  }

  // As a member it exists before the test body runs and outlives every store opened inside it.
  TempHome home_;
};

TEST_F(Store, OpenCreatesPrivateFolderAndStartsEmpty) {
  auto db = open();
  EXPECT_TRUE(db->Snapshot().empty());
  EXPECT_EQ(db->path(), home_.file());
  EXPECT_TRUE(std::filesystem::is_directory(home_.dir()));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(home_.dir().c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_FALSE(std::filesystem::exists(home_.file())) << "opening writes nothing";

  ASSERT_TRUE(db->SaveProfile("10.0.0.1", "tok", {}).second.ok());
#ifdef _WIN32
  // The folder below %AppData% keeps the profile's owner-only access; the file is a plain
  // writable one, replaced whole on the next save.
  ASSERT_TRUE(std::filesystem::is_regular_file(home_.file()));
  EXPECT_NE(std::filesystem::status(home_.file()).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  ASSERT_TRUE(db->SaveProfile("10.0.0.2", "tok", {}).second.ok());
  EXPECT_EQ(reread().size(), 2u) << "the second save replaced the file";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.dir()), {}), 2)
      << "the file and its lock, no temporary left";
#else
  ASSERT_EQ(::stat(home_.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(Store, BlankFileIsAnEmptyStore) {
  // White space alone is not valid JSON, so the store has to treat it as empty before parsing.
  writeAll(home_.file(), " \n\t ");
  auto db = open();
  EXPECT_TRUE(db->Snapshot().empty());
}

TEST_F(Store, EquivalentServerSpellingsRefreshOneProfile) {
  auto db = open();
  auto first = db->SaveProfileResult("vpn://10.0.0.1/", "Tok", infoWithNodes({"n1", "n2"}));
  ASSERT_TRUE(first.status.ok()) << first.status.error().message();
  EXPECT_FALSE(first.wasDuplicate);
  // The ID is built from the lowered token, while PromoCode below keeps "Tok" as typed.
  EXPECT_EQ(first.profile.ID, "tok@10.0.0.1_999");
  EXPECT_EQ(first.profile.Server, "10.0.0.1:999");
  EXPECT_EQ(first.profile.PromoCode, "Tok");
  EXPECT_EQ(first.profile.Username, "alice");
  EXPECT_EQ(first.profile.Transport, "tcp");
  EXPECT_EQ(first.profile.Cipher, "aes-128-gcm");
  EXPECT_EQ(first.profile.SupportURL, "https://support.example/");
  ASSERT_EQ(first.profile.Nodes.size(), 2u);
  EXPECT_EQ(first.profile.Nodes[0].Host, "n1.example");
  // A new profile starts with the default settings exactly as they are, including the empty split
  // mode that loading would turn into "all".
  EXPECT_EQ(first.profile.ClientRouting, defaultClientRoutingSettings());
  EXPECT_TRUE(first.profile.ClientRoutingConfigured);
  EXPECT_EQ(first.profile.CreatedAt, first.profile.LastFetchedAt);

  // Selection and routing are moved away from their defaults first, so the loop below can tell a
  // refresh that keeps them from one that resets them.
  ASSERT_TRUE(db->UpdateSelectedNode(first.profile.ID, "n2"));
  ClientRoutingSettings routing = defaultClientRoutingSettings();
  routing.DNSServersText = "9.9.9.9";
  routing.TransportPreference = "udp";
  ASSERT_TRUE(db->UpdateRouting(first.profile.ID, routing));

  struct Case {
    const char* server;
    const char* token;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1:999", "Tok"},
           {" 10.0.0.1 ", "TOK"},  // token differing only in case
           {"vpn://10.0.0.1:999/", " tok "},
       }) {
    // The node list changes from n1, n2 to n2, n3, so the selected n2 is still listed after the
    // refresh.
    auto again = db->SaveProfileResult(c.server, c.token, infoWithNodes({"n2", "n3"}));
    ASSERT_TRUE(again.status.ok());
    EXPECT_TRUE(again.wasDuplicate) << c.server << " " << c.token;
    EXPECT_EQ(again.profile.ID, first.profile.ID);
    EXPECT_EQ(again.profile.PromoCode, std::string(common::trimSpace(c.token)))
        << "the newly typed spelling is kept";
    EXPECT_EQ(again.profile.CreatedAt, first.profile.CreatedAt);
    EXPECT_EQ(again.profile.SelectedNodeID, "n2");
    EXPECT_TRUE(again.profile.SelectedNodeExplicit);
    EXPECT_EQ(again.profile.ClientRouting.DNSServersText, "9.9.9.9");
    EXPECT_EQ(again.profile.ClientRouting.TransportPreference, "udp");
  }
  const auto all = reread();
  ASSERT_EQ(all.size(), 1u);
  // A refresh replaces the node list instead of merging it: a merge would leave three nodes, with
  // n1 among them.
  EXPECT_EQ(all[0].Nodes.size(), 2u);
  EXPECT_EQ(all[0].Nodes[1].ID, "n3");
}

TEST_F(Store, BracketedIPv6ServerGetsNoDefaultPort) {
  auto db = open();
  auto saved = db->SaveProfileResult("[2001:db8::1]", "t", {});
  ASSERT_TRUE(saved.status.ok());
  EXPECT_EQ(saved.profile.Server, "[2001:db8::1]");
  EXPECT_FALSE(db->SaveProfileResult("[2001:db8::1]:999", "t", {}).wasDuplicate)
      << "the port is only added to a server without any colon";
  // The two spellings give the IDs "t@[2001_db8__1]" and "t@[2001_db8__1]_999", so they stay
  // separate profiles.
  EXPECT_EQ(db->Snapshot().size(), 2u);
}

TEST_F(Store, DeviceCountFallsBackToActiveSessions) {
  struct Case {
    std::int64_t registered, active, want;
  };
  auto db = open();
  int i = 0;
  // A positive registered count wins. Otherwise a positive session count replaces it, and if there
  // is none the registered value stays as it came, so -1 with 0 sessions remains -1.
  for (const auto& c : std::vector<Case>{{2, 5, 2}, {0, 5, 5}, {-1, 3, 3}, {-1, 0, -1}, {0, 0, 0}}) {
    ProfileInfo info;
    info.RegisteredDevices = c.registered;
    info.ActiveSessions = c.active;
    // The counter gives each row its own token, so every save creates a profile rather than
    // refreshing the previous one.
    auto saved = db->SaveProfileResult("h", "t" + std::to_string(i++), info);
    EXPECT_EQ(saved.profile.RegisteredDevices, c.want) << c.registered << "/" << c.active;
    EXPECT_EQ(saved.profile.ActiveSessions, c.active);
  }
}

TEST_F(Store, RefreshClearsVanishedAutomaticChoiceKeepsExplicit) {
  // Both selections name a listed node and therefore survive loading; only the refresh takes n1
  // away. Profile "a" lacks the explicit flag, and its reconnect setting is marked as configured
  // without being enabled, which means decided off.
  writeAll(home_.file(), R"({"profiles": [
    {"id": "a@h_999", "server": "h:999", "promo_code": "a",
     "nodes": [{"id": "n1", "name": "n1", "host": "h1", "control_port": 1}],
     "selected_node_id": "n1", "clientRoutingConfigured": true,
     "clientRouting": {"transportPreference": "auto", "autoReconnectConfigured": true, "torrentBypassConfigured": true}},
    {"id": "b@h_999", "server": "h:999", "promo_code": "b",
     "nodes": [{"id": "n1", "name": "n1", "host": "h1", "control_port": 1}],
     "selected_node_id": "n1", "selected_node_explicit": true}
  ]})");
  auto db = open();
  for (const char* token : {"a", "b"}) {
    // Server "h" with token "a" yields "a@h_999", the id stored above, so the save lands on the
    // seeded profile.
    auto saved = db->SaveProfileResult("h", token, infoWithNodes({"n2"}));
    ASSERT_TRUE(saved.status.ok());
    ASSERT_TRUE(saved.wasDuplicate);
  }
  EXPECT_EQ(db->ByID("a@h_999")->SelectedNodeID, "");
  // The explicit choice stays even though the refreshed list no longer holds n1.
  EXPECT_EQ(db->ByID("b@h_999")->SelectedNodeID, "n1");
  EXPECT_FALSE(db->ByID("a@h_999")->ClientRouting.AutoReconnectEnabled)
      << "decided settings survive a refresh";
}

TEST_F(Store, LoadNormalisesWithoutWriting) {
  // The first profile has neither promo_code nor any routing, and the second has routing that
  // contradicts itself, so each takes a different path through loading.
  const std::string original = R"({"profiles": [
    {"id": "Legacy ID", "server": "h:999", "secret": "old-token", "transport": " QUIC ",
     "support_url": " https://s/ ", "service_name": " Svc ", "unknown_key": [1, {"x": 2}],
     "nodes": [{"id": " n1 ", "host": "zr://10.0.0.2:8443/", "control_port": 8443},
               {"id": "n1", "host": "other", "control_port": 1},
               {"id": "n2", "host": "h2", "control_port": 0}],
     "selected_node_id": "n9"},
    {"id": "x", "server": "h:999", "promo_code": "p", "secret": "s", "transport": "carrier-pigeon",
     "clientRoutingConfigured": true,
     "clientRouting": {"useServerRouting": false, "clientDirectCoreEnabled": true,
                       "splitTunnelApps": [" C:\\Apps\\Tool.EXE", "c:\\apps\\tool.exe", "", "B.exe"]}}
  ]})";
  writeAll(home_.file(), original);
  auto db = open();
  EXPECT_EQ(readAll(home_.file()), original) << "load never writes";
  const auto all = db->Snapshot();
  ASSERT_EQ(all.size(), 2u);

  const Profile& legacy = all[0];
  EXPECT_EQ(legacy.ID, "Legacy ID") << "ids are not recomputed";
  // With promo_code absent, the value of secret is copied into it, and secret itself is kept.
  EXPECT_EQ(legacy.PromoCode, "old-token");
  EXPECT_EQ(legacy.Secret, "old-token");
  EXPECT_EQ(legacy.Transport, "quic");
  EXPECT_EQ(legacy.SupportURL, "https://s/");
  EXPECT_EQ(legacy.ServiceName, "Svc");
  // Of three nodes one is left: " n1 " is trimmed and kept, the second "n1" is a duplicate, and n2
  // has port 0.
  ASSERT_EQ(legacy.Nodes.size(), 1u);
  EXPECT_EQ(legacy.Nodes[0].ID, "n1");
  EXPECT_EQ(legacy.Nodes[0].Name, "n1");
  EXPECT_EQ(legacy.Nodes[0].Host, "10.0.0.2");
  EXPECT_EQ(legacy.SelectedNodeID, "") << "a non-explicit choice of an unknown node";
  EXPECT_TRUE(legacy.ClientRoutingConfigured);
  // A profile without configured routing receives the defaults as a whole instead of having blank
  // settings normalised.
  EXPECT_EQ(legacy.ClientRouting, defaultClientRoutingSettings());

  const Profile& configured = all[1];
  EXPECT_EQ(configured.PromoCode, "p");
  // A transport that is not recognised is emptied, not kept as text.
  EXPECT_EQ(configured.Transport, "");
  // Server routing is off in the file, so the direct core option is dropped on load.
  EXPECT_FALSE(configured.ClientRouting.ClientDirectCoreEnabled);
  EXPECT_EQ(configured.ClientRouting.TransportPreference, "auto");
  EXPECT_EQ(configured.ClientRouting.SplitTunnelMode, "all");
  EXPECT_EQ(configured.ClientRouting.SplitTunnelApps,
            (std::vector<std::string>{"b.exe", "c:\\apps\\tool.exe"}));
  // The file has no decision about reconnecting, so it is switched on even though routing as a
  // whole is marked as configured.
  EXPECT_TRUE(configured.ClientRouting.AutoReconnectEnabled);

  // The next change writes the normalised form; the legacy token stays beside promo_code.
  ASSERT_TRUE(db->Delete("x").ok());
  const auto text = readAll(home_.file());
  EXPECT_NE(text.find(R"("promo_code": "old-token",
      "secret": "old-token",)"), std::string::npos) << text;
  // Keys the store does not know are lost on the first write.
  EXPECT_EQ(text.find("unknown_key"), std::string::npos);
  EXPECT_EQ(text, encodeFile(db->Snapshot()));
}

TEST_F(Store, RoutingUpdates) {
  auto db = open();
  auto saved = db->SaveProfileResult("h", "t", infoWithNodes({"n1"}));
  ASSERT_TRUE(saved.status.ok());
  const std::string id = saved.profile.ID;

  ClientRoutingSettings s;
  s.UseServerRouting = false;
  s.ClientDirectCoreEnabled = true;
  s.DNSServersText = " 1.1.1.1, 8.8.8.8; 9.9.9.9\n";
  s.SplitTunnelApps = {"B.exe", "a.exe"};
  // The settings go in raw; UpdateRouting normalises them and returns the stored profile.
  auto updated = db->UpdateRouting(id, s);
  ASSERT_TRUE(updated) << updated.error().message();
  // UseServerRouting is false, so the direct core option does not survive.
  EXPECT_FALSE(updated->ClientRouting.ClientDirectCoreEnabled);
  EXPECT_EQ(updated->ClientRouting.DNSServers(),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(updated->ClientRouting.SplitTunnelApps, (std::vector<std::string>{"a.exe", "b.exe"}));
  // The returned profile and the file must agree, so the caller can use the result without reading
  // again.
  EXPECT_EQ(reread()[0].ClientRouting, updated->ClientRouting);

  auto missing = db->UpdateRouting("nobody", s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile not found");
}

TEST_F(Store, HttpsPreferenceClearsOnlyAnAutomaticChoice) {
  auto db = open();
  const std::string id = db->SaveProfileResult("h", "t", infoWithNodes({"n1"})).profile.ID;
  // Choosing through UpdateSelectedNode marks the choice as explicit, which is what protects it
  // below.
  ASSERT_TRUE(db->UpdateSelectedNode(id, "n1"));
  ClientRoutingSettings https;
  https.TransportPreference = "HTTPS";
  auto kept = db->UpdateRouting(id, https);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SelectedNodeID, "n1") << "explicit choice survives";

  // A stored, non-explicit choice (as left by an older version) goes.
  writeAll(home_.file(), R"({"profiles": [{"id": "a", "server": "h:999", "promo_code": "a",
    "nodes": [{"id": "n1", "name": "n1", "host": "h1", "control_port": 1}],
    "selected_node_id": "n1"}]})");
  // A new store loads the seeded file before the lookup.
  db = open();
  // Loading keeps n1, as it is listed and the transport is not "https", so the clearing below is
  // the work of UpdateRouting.
  ASSERT_EQ(db->ByID("a")->SelectedNodeID, "n1");
  // The preference is given as "HTTPS" and still clears the node, so the selection rule has to run
  // on the normalised settings.
  auto cleared = db->UpdateRouting("a", https);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->SelectedNodeID, "");
  EXPECT_FALSE(cleared->SelectedNodeExplicit);
}

TEST_F(Store, SelectedNodeUpdates) {
  auto db = open();
  const std::string id = db->SaveProfileResult("h", "t", infoWithNodes({"n1"})).profile.ID;
  struct Case {
    const char* id;
    const char* node;
    const char* wantError;
    const char* wantSelected;
  };
  // The rows run in order on one profile: two refused changes, then a choice, then a blank that
  // undoes it. The id pointers stay valid because the string outlives the loop.
  for (const auto& c : std::vector<Case>{
           {"nobody", "n1", "profile not found", nullptr},
           {id.c_str(), "N1", "node not found", nullptr},
           {id.c_str(), " n1 ", nullptr, "n1"},
           {id.c_str(), "  ", nullptr, ""},  // automatic, chosen explicitly
       }) {
    auto r = db->UpdateSelectedNode(c.id, c.node);
    // A null wantError marks a row that must succeed; wantSelected is read only for those rows.
    if (c.wantError) {
      ASSERT_FALSE(r) << c.node;
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SelectedNodeID, c.wantSelected);
    // A blank node still counts as a decision, so automatic selection is stored with the explicit
    // flag set.
    EXPECT_TRUE(r->SelectedNodeExplicit);
    EXPECT_EQ(reread()[0].SelectedNodeID, c.wantSelected);
  }
}

TEST_F(Store, SaveNeedsServerAndToken) {
  auto db = open();
  for (const auto& [server, token] : std::vector<std::pair<const char*, const char*>>{
           {"", "t"}, {" vpn:/// ", "t"}, {"h", "  "}}) {
    auto r = db->SaveProfileResult(server, token, {});
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), "server and profile token are required");
  }
  EXPECT_TRUE(db->Snapshot().empty());
  // A refused save must change neither memory nor disk, so even the file is not created.
  EXPECT_FALSE(std::filesystem::exists(home_.file()));
}

TEST_F(Store, DeleteAndLookups) {
  auto db = open();
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(db->SaveProfile("h", t, {}).second.ok());
  const auto before = readAll(home_.file());
  // Deleting an unknown id is a success that leaves the file's content as it was.
  ASSERT_TRUE(db->Delete("unknown").ok());
  EXPECT_EQ(readAll(home_.file()), before);

  ASSERT_TRUE(db->Delete("b@h_999").ok());
  EXPECT_EQ(db->ByIndex(0)->ID, "a@h_999");
  // Indexes follow the current list: once "b" is gone, "c" moves from 2 to 1, and index 2 is out
  // of range.
  EXPECT_EQ(db->ByIndex(1)->ID, "c@h_999");
  EXPECT_FALSE(db->ByIndex(2));
  EXPECT_FALSE(db->ByIndex(-1));
  EXPECT_FALSE(db->ByID("A@h_999")) << "ids compare exactly";
  EXPECT_EQ(reread().size(), 2u);

  ASSERT_TRUE(db->Delete("a@h_999").ok());
  ASSERT_TRUE(db->Delete("c@h_999").ok());
  // Removing the last profile leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(readAll(home_.file()), "{\n  \"profiles\": []\n}");
}

#ifdef _WIN32
TEST_F(Store, FolderIsBelowAppData) {
  EXPECT_EQ(storeDir(), home_.root() / "config" / "ZR VPN");
  // storeDir has to read the environment on each call, because the next lookup expects a new
  // answer in the same process.
  testsupport::unsetEnv("APPDATA");
  auto roaming = common::userConfigDir();
  ASSERT_TRUE(roaming.ok()) << roaming.error().message();
  EXPECT_EQ(storeDir(), *roaming / "ZR VPN") << "no %AppData%: the shell's roaming folder";
}
#else
TEST_F(Store, FolderFallsBackToCurrentDirectory) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The text is copied because the pointer from getenv may not survive the changes below.
  // Afterwards the pointer serves only to tell whether HOME was set.
  const std::string savedHome = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(storeDir(), std::filesystem::path(".") / "ZR VPN");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // HOME is still unset here, so ignoring the relative path leads to the current directory again.
  EXPECT_EQ(storeDir(), std::filesystem::path(".") / "ZR VPN") << "a relative XDG_CONFIG_HOME is ignored";
  ::setenv("HOME", "/home/someone", 1);
  // XDG_CONFIG_HOME is still relative, so with HOME present the folder moves to .config below it.
  EXPECT_EQ(storeDir(), std::filesystem::path("/home/someone/.config/ZR VPN"));
  // HOME belongs to the whole process, so it is put back for later tests. The checks above are
  // EXPECT, so a failed one still reaches this line.
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  else ::unsetenv("HOME");
}
#endif

}  // namespace
}  // namespace profiledb
