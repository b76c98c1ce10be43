// tests/profiledb/normalize_test.cpp
#include <gtest/gtest.h>

#include "profiledb/normalize.h"

namespace profiledb {
namespace {

// Feeds small tables of raw input to the plain normalisation functions and compares whole results,
// without opening a store or touching a file. Servers, tokens, node hosts, node lists, routing
// settings and stored selections are each checked apart, so a failure here points at one rule
// rather than at loading or saving. The loops use EXPECT and print the input or a reason, so one
// bad row is named and the rest still run. The profile IDs expected here are the keys by which the
// store recognises a repeated save.
TEST(ProfileIdentity, ServerSpellingsAndTokenCase) {
  struct Case {
    const char* server;
    const char* token;
    const char* wantServer;
    const char* wantID;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1", "abc", "10.0.0.1:999", "abc@10.0.0.1_999"},
           {"vpn://10.0.0.1/", "abc", "10.0.0.1:999", "abc@10.0.0.1_999"},
           {"  10.0.0.1:999 ", " abc ", "10.0.0.1:999", "abc@10.0.0.1_999"},
           {"VPN.Example.NET", "AbC", "VPN.Example.NET:999", "abc@vpn.example.net_999"},
           {"vpn.example.net:8443", "Tok en", "vpn.example.net:8443", "tok-en@vpn.example.net_8443"},
           {"[2001:db8::1]", "t", "[2001:db8::1]", "t@[2001_db8__1]"},
           {"[2001:db8::1]:999", "t", "[2001:db8::1]:999", "t@[2001_db8__1]_999"},
           {"zr://h", "t", "zr://h", "t@zr_--h"},  // only "vpn://" is a known prefix
           {"h//", "a/b\\c", "h/:999", "a-b-c@h-_999"},
           {"", "t", "", "t@"},
           {"vpn:///", "t", "", "t@"},
           {"h", "ТОКЕН", "h:999", "токен@h_999"},
       }) {
    // The server keeps its letter case here; only the ID is lowered.
    EXPECT_EQ(normalizeServer(c.server), c.wantServer) << c.server;
    // The raw spelling is passed, so profileID has to normalise the server itself. In the ID a
    // colon turns into "_" and a slash, backslash or inner space into "-": "h/:999" with token
    // "a/b\c" gives "a-b-c@h-_999". Lowering also covers letters outside ASCII.
    EXPECT_EQ(profileID(c.server, c.token), c.wantID) << c.server << " " << c.token;
  }
}

TEST(NodeNormalisation, HostForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"zr://10.0.0.2:8443/", "10.0.0.2"},
           {" vpn://node.example:1 ", "node.example"},
           {"vpn://zr://h:1", "h"},
           {"zr://vpn://h", "vpn"},  // splits as host "vpn", port "//h"
           {"[2001:db8::2]:443", "2001:db8::2"},
           {"[2001:db8::2]", "2001:db8::2"},
           {"2001:db8::2", "2001:db8::2"},
           {"host:", "host"},
           {"host:port", "host"},
           {"h]:1", "h]:1"},  // not host:port, so only the brackets at the ends go
           {"[[h]]", "h"},
           {"h//", "h/"},
           {"  ", ""},
       }) {
    EXPECT_EQ(normalizeNodeHost(c.in), c.want) << c.in;
  }
}

TEST(NodeNormalisation, KeepsUsableFirstOfEachIDInOrder) {
  auto node = [](std::string id, std::string name, std::string host, std::int64_t port) {
    Node n;
    n.ID = std::move(id);
    n.Name = std::move(name);
    n.Host = std::move(host);
    n.ControlPort = port;
    return n;
  };
  // This node needs every repair at once: the padded id is trimmed, the empty name is filled from
  // the trimmed id, and the host loses its prefix, port and slash.
  Node withFallback = node(" b ", "", "zr://10.0.0.2:8443/", 8443);
  withFallback.Fallbacks = {{" [fd00::1] ", 0, {"X"}}};
  withFallback.Online = true;
  const std::vector<Node> in{
      node("a", " Alpha ", "10.0.0.1", 999),
      withFallback,
      node("a", "dup", "10.0.0.9", 999),   // same id as an earlier kept node
      node("c", "", "10.0.0.3", 0),        // port 0
      node("d", "", "10.0.0.4", 70000),    // port out of range
      node("", "x", "10.0.0.5", 1),        // empty id
      node("e", "x", " zr:// ", 1),        // empty host after normalisation
      node("f", "", "h", 65535),
      node("c", "", "10.0.0.3", 1),        // "c" was dropped above, so this one is first
  };
  const auto out = normalizeNodes(in);
  // Nine nodes go in and five are dropped: the second "a", "c" with port 0, "d", the empty id and
  // "e". ASSERT stops the test here because the lines below index into the result.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].ID, "a");
  EXPECT_EQ(out[0].Name, "Alpha");
  EXPECT_EQ(out[0].Host, "10.0.0.1");
  EXPECT_EQ(out[1].ID, "b");
  EXPECT_EQ(out[1].Name, "b") << "an empty name takes the id";
  EXPECT_EQ(out[1].Host, "10.0.0.2");
  EXPECT_TRUE(out[1].Online);
  ASSERT_EQ(out[1].Fallbacks.size(), 1u);
  EXPECT_EQ(out[1].Fallbacks[0].Host, " [fd00::1] ") << "fallbacks are kept as received";
  EXPECT_EQ(out[2].ID, "f");
  // An id counts as taken only once its node is kept. If it were recorded before the port check,
  // the unusable first "c" would also block the good one.
  EXPECT_EQ(out[3].ID, "c");
  EXPECT_EQ(out[3].ControlPort, 1);
}

TEST(RoutingSettings, Normalisation) {
  struct Case {
    const char* why;
    ClientRoutingSettings in;
    ClientRoutingSettings want;
  };
  ClientRoutingSettings blank;
  ClientRoutingSettings blankWant;
  blankWant.TransportPreference = "auto";
  // A switch whose Configured flag is unset counts as undecided, so it is turned on and marked as
  // configured.
  blankWant.AutoReconnectEnabled = blankWant.AutoReconnectConfigured = true;
  blankWant.TorrentBypassEnabled = blankWant.TorrentBypassConfigured = true;
  blankWant.SplitTunnelMode = "all";

  // Both direct options are on while UseServerRouting is not, and normalising switches them off
  // again.
  ClientRoutingSettings directWithoutServer = blankWant;
  directWithoutServer.ClientDirectCoreEnabled = true;
  directWithoutServer.ClientDirectTCPEnabled = true;
  ClientRoutingSettings directWithoutServerWant = blankWant;

  ClientRoutingSettings decided;
  decided.DNSServersText = "  1.1.1.1\n";
  decided.TransportPreference = " HTTPS ";
  decided.UseServerRouting = true;
  decided.ClientDirectCoreEnabled = true;
  decided.AutoReconnectConfigured = true;  // decided off
  decided.TorrentBypassConfigured = true;  // decided off
  decided.SplitTunnelMode = " Selected ";
  // Five entries shrink to two: the padded and the lower-case path become the same string, the
  // blank ones vanish, and sorting puts "b.exe" first.
  decided.SplitTunnelApps = {" C:\\Program Files\\App.EXE", "c:\\program files\\app.exe", "",
                             "B.exe", "  "};
  ClientRoutingSettings decidedWant;
  decidedWant.DNSServersText = "1.1.1.1";
  decidedWant.TransportPreference = "https";
  decidedWant.UseServerRouting = true;
  decidedWant.ClientDirectCoreEnabled = true;
  decidedWant.AutoReconnectConfigured = true;
  decidedWant.TorrentBypassConfigured = true;
  decidedWant.SplitTunnelMode = "selected";
  decidedWant.SplitTunnelApps = {"b.exe", "c:\\program files\\app.exe"};

  // An unknown transport falls back to "auto", whereas a known split mode in capitals is only
  // lowered.
  ClientRoutingSettings odd = blank;
  odd.TransportPreference = "websocket";
  odd.SplitTunnelMode = "EXCLUDED";
  ClientRoutingSettings oddWant = blankWant;
  oddWant.SplitTunnelMode = "excluded";

  for (const auto& c : std::vector<Case>{
           {"nothing decided: reconnect and torrent bypass switch on", blank, blankWant},
           {"direct options need server routing", directWithoutServer, directWithoutServerWant},
           {"decided values stay; apps sorted, lowered, unique", decided, decidedWant},
           {"unknown preference becomes auto", odd, oddWant},
       }) {
    // The whole struct is compared, so a field changed by accident fails the row too.
    EXPECT_EQ(NormalizeClientRoutingSettings(c.in), c.want) << c.why;
  }

  const auto defaults = defaultClientRoutingSettings();
  EXPECT_EQ(defaults.TransportPreference, "auto");
  EXPECT_TRUE(defaults.UseServerRouting && defaults.ClientDirectCoreEnabled &&
              defaults.ClientDirectTCPEnabled && defaults.AutoReconnectEnabled &&
              defaults.AutoReconnectConfigured && defaults.TorrentBypassEnabled &&
              defaults.TorrentBypassConfigured);
  // The defaults leave the mode empty, while normalising turns an empty mode into "all". Code that
  // compares defaults with normalised settings has to allow for this.
  EXPECT_EQ(defaults.SplitTunnelMode, "");
  EXPECT_TRUE(defaults.SplitTunnelApps.empty());
}

TEST(RoutingSettings, DNSServersSplit) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Commas, semicolons, spaces and line breaks separate entries, runs of them yield no empty
  // entries, and the text between them is not checked for being an address.
  for (const auto& c : std::vector<Case>{
           {"1.1.1.1, 8.8.8.8;9.9.9.9\n", {"1.1.1.1", "8.8.8.8", "9.9.9.9"}},
           {"b\r\na\tc", {"b", "a\tc"}},  // a tab does not separate
           {" ,;\n\r ", {}},
           {"", {}},
           {"not-an-address 2001:db8::1", {"not-an-address", "2001:db8::1"}},
       }) {
    ClientRoutingSettings s;
    s.DNSServersText = c.text;
    EXPECT_EQ(s.DNSServers(), c.want) << c.text;
  }
}

TEST(NodeSelection, StoredSelectionRules) {
  struct Case {
    const char* why;
    const char* selected;
    bool isExplicit;
    const char* preference;
    const char* want;
  };
  Profile p;
  p.Nodes = {Node{.ID = "n1"}, Node{.ID = "n2"}};
  // An explicit choice is kept whatever the node list or transport says. Otherwise the choice must
  // survive two tests: the transport is not "https", and the trimmed id is in the node list.
  for (const auto& c : std::vector<Case>{
           {"listed automatic-era choice kept", " n1 ", false, "auto", "n1"},
           {"unlisted non-explicit choice cleared", "gone", false, "auto", ""},
           {"explicit choice survives a missing node", "gone", true, "auto", "gone"},
           {"https clears a non-explicit choice", "n1", false, "https", ""},
           {"https keeps an explicit choice", "n1", true, "https", "n1"},
           {"ids compare exactly", "N1", false, "auto", ""},
           {"explicit automatic stays automatic", "", true, "auto", ""},
       }) {
    // One profile serves all rows, so each row sets all three fields that the rule depends on.
    p.SelectedNodeID = c.selected;
    p.SelectedNodeExplicit = c.isExplicit;
    p.ClientRouting.TransportPreference = c.preference;
    EXPECT_EQ(normalizedStoredSelection(p), c.want) << c.why;
  }
}

TEST(ProfileText, CodeAndLabel) {
  Profile p;
  p.Server = "h:999";
  p.Secret = "old";
  EXPECT_EQ(p.Code(), "old");
  EXPECT_EQ(p.Label(), "old @ h:999");
  // Secret is still "old", so this shows that PromoCode takes precedence over it; Username then
  // outranks both, but only in the label.
  p.PromoCode = "new";
  EXPECT_EQ(p.Code(), "new");
  EXPECT_EQ(p.Label(), "new @ h:999");
  p.Username = "alice";
  EXPECT_EQ(p.Label(), "alice @ h:999");
}

}  // namespace
}  // namespace profiledb
