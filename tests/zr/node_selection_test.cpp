// Choosing a node: online and load rules, auto-fallback nodes, Wi-Fi policy, explicit
// choices and the Split rules with their coded errors.
#include <gtest/gtest.h>

#include "zr/node_selection.h"

namespace {

// Builds a usable node by default: the host is derived from the id and the port is 443, so a case
// that needs an unusable node has to spoil one of these fields itself. An empty wifi word allows
// the node on both kinds of network, as the WiFiPolicy table shows.
zr::Node node(std::string id, bool online, int load, bool fallbackOnly = false, std::string wifi = "") {
  zr::Node n;
  n.ID = std::move(id);
  n.Host = n.ID + ".example";
  n.ControlPort = 443;
  n.Online = online;
  n.LoadPercent = load;
  n.AutoFallbackOnly = fallbackOnly;
  n.WiFi = std::move(wifi);
  return n;
}

// The capability is written in upper case with spaces around it, so each test using this helper
// also relies on capabilities being trimmed and compared without regard to case. Load is fixed at
// 10, which lets a case put a less loaded ordinary node beside it.
zr::Node splitNode(std::string id, bool online = true) {
  auto n = node(std::move(id), online, 10);
  n.ServerCaps = {" HTTPS_SPLIT_V1 "};
  return n;
}

std::string pick(const std::vector<zr::Node>& nodes, std::string pref = "", bool wifi = false) {
  zr::Profile p;
  p.Nodes = nodes;
  auto n = zr::SelectNodeOnNetwork(p, pref, wifi);
  return n ? n->ID : "<none>";
}

TEST(SelectNodeOnNetwork, Table) {
  struct Case { std::vector<zr::Node> nodes; std::string pref; bool wifi; std::string want; const char* why; };
  // Online with load 0, so this node would win on load against A at 10. The row expects A, which
  // shows that a host of spaces counts as no host even for an explicit choice.
  auto noHost = node("h", true, 0);
  noHost.Host = "  ";
  auto noPort = node("p", true, 0);
  noPort.ControlPort = 0;
  for (const auto& c : std::vector<Case>{
           {{}, "", false, "<none>", "no nodes"},
           {{node("A", true, 50), node("B", true, 20), node("C", true, 20)}, "", false, "B", "lower load, ties keep the earlier"},
           {{node("A", false, 0), node("B", true, 90)}, "", false, "B", "online beats offline"},
           {{node("A", false, 0), node("B", false, 0)}, "", false, "A", "all offline: the first"},
           {{node("A", false, 0), node("B", true, 0, true)}, "", false, "B", "no ordinary online: fallback-only"},
           {{node("A", true, 50), node("B", true, 0, true)}, "", false, "A", "ordinary online: fallback-only ignored"},
           {{node("A", true, 10), node("B", false, 0)}, " b ", false, "B", "explicit choice ignores online"},
           {{node("A", true, 10), node("B", true, 0, true)}, "B", false, "B", "explicit choice ignores fallback-only"},
           {{node("A", true, 10), node("B", true, 0)}, "AUTO", false, "B", "AUTO is no preference"},
           {{node("A", true, 10), noHost}, "h", false, "A", "explicit node without host"},
           {{noPort}, "", false, "<none>", "no usable candidate"},
           {{node("M", true, 0, false, "mobile_only")}, "", true, "M", "Wi-Fi filter keeping nothing keeps all"},
           {{node("M", true, 0, false, "mobile_only"), node("W", true, 50)}, "", true, "W", "Wi-Fi filter"},
           {{node("M", true, 0, false, "mobile_only"), node("W", true, 50)}, "", false, "M", "not on Wi-Fi"},
       }) {
    EXPECT_EQ(pick(c.nodes, c.pref, c.wifi), c.want) << c.why;
  }
}

// The wifi column is the answer on Wi-Fi, other the answer off it. An unknown word such as
// "anything" allows both, so a misspelt policy does not hide a node.
TEST(WiFiPolicy, Words) {
  struct Case { const char* word; bool wifi; bool other; };
  for (const auto& c : std::vector<Case>{
           {"off", false, true}, {" Disabled ", false, true}, {"disable", false, true},
           {"MOBILE_ONLY", false, true}, {"cellular_only", false, true},
           {"wifi_only", true, false}, {"", true, true}, {"anything", true, true},
       }) {
    EXPECT_EQ(zr::WiFiPolicyAllows(c.word, true), c.wifi) << c.word;
    EXPECT_EQ(zr::WiFiPolicyAllows(c.word, false), c.other) << c.word;
  }
}

TEST(SupportsHTTPSSplit, NodeAndFallbacks) {
  auto ok = splitNode("s");
  EXPECT_TRUE(zr::SupportsHTTPSSplit(ok));
  auto fb = ok;
  fb.Fallbacks = {{"f.example", 443, {"https_split_v1"}}};
  EXPECT_TRUE(zr::SupportsHTTPSSplit(fb));
  // The node and its first fallback still carry the capability; this one entry with an empty list
  // is enough to turn the answer to false.
  fb.Fallbacks.push_back({"g.example", 443, {}});
  EXPECT_FALSE(zr::SupportsHTTPSSplit(fb)) << "every fallback must carry the cap";
  // The pool entry has the capability itself and is still refused until a capable fallback is
  // added. The capital P also shows that the prefix is matched without regard to case.
  auto pool = splitNode("Pool:eu");
  EXPECT_FALSE(zr::SupportsHTTPSSplit(pool)) << "a pool entry without fallbacks";
  pool.Fallbacks = {{"f.example", 443, {"https_split_v1"}}};
  EXPECT_TRUE(zr::SupportsHTTPSSplit(pool));
  EXPECT_FALSE(zr::SupportsHTTPSSplit(node("n", true, 0)));
}

// An explicit choice binds differently by transport. Over udp an offline or unknown node gives way
// to another, so offline A yields B, although SelectNodeOnNetwork keeps an offline choice. Over
// https the same kind of miss is an error naming the node. With no preference, https takes a Split
// node even when it is offline and an online ordinary node has less load.
TEST(SelectNodeForTransport, ChoicesAndCodedErrors) {
  struct Case {
    std::vector<zr::Node> nodes;
    std::vector<std::string> serverCaps;
    std::string pref;
    bool wifi;
    std::string transport;
    std::string want;  // node id, "<endpoint>" for no node and no error, or the error text
  };
  const auto mobile = node("M", true, 0, false, "mobile_only");
  for (const auto& c : std::vector<Case>{
           {{node("A", true, 5), node("B", true, 1)}, {}, "A", false, "udp", "A"},
           {{node("A", false, 5), node("B", true, 1)}, {}, "A", false, "udp", "B"},
           {{node("A", true, 5)}, {}, "Z", false, "udp", "A"},
           {{mobile}, {}, "M", true, "udp", "M"},
           {{node("A", false, 5)}, {}, "", false, "udp", "A"},
           {{splitNode("S"), node("A", true, 0)}, {}, "S", false, "https", "S"},
           {{splitNode("S"), node("A", true, 0)}, {}, "A", false, "https",
            "split-unavailable: Split is unavailable for selected node \"A\""},
           {{splitNode("S")}, {}, "X", false, "https", "node-unavailable: selected node \"X\" is unavailable"},
           {{splitNode("S", false), node("A", true, 0)}, {}, "", false, " HTTPS ", "S"},
           {{node("A", true, 0)}, {}, "", false, "https", "split-unavailable: Split is unavailable for every node"},
           {{}, {}, "X", false, "https", "node-unavailable: selected node \"X\" is unavailable"},
           {{}, {}, "", false, "https", "split-unavailable: Split is unavailable for this server"},
           {{}, {"https_split_v1"}, "", false, "https", "<endpoint>"},
           {{}, {}, "X", false, "udp", "<endpoint>"},
       }) {
    zr::Profile p;
    p.Nodes = c.nodes;
    p.ServerCaps = c.serverCaps;
    auto r = zr::SelectNodeForTransport(p, c.pref, c.wifi, c.transport);
    // Three outcomes are told apart: an error, success with a node, and success with none. The
    // error has to be tested first, because the inner check dereferences the result.
    std::string got = !r ? r.error().message() : (*r ? (*r)->ID : "<endpoint>");
    EXPECT_EQ(got, c.want) << c.pref << "/" << c.transport;
  }
  // A list whose nodes are all unusable is an error, unlike the empty list in the last row, which
  // succeeds over udp with no node.
  zr::Profile noneUsable;
  auto n = node("A", true, 0);
  n.ControlPort = 0;
  noneUsable.Nodes = {n};
  auto r = zr::SelectNodeForTransport(noneUsable, "", false, "udp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node-unavailable: no available node");
}

}  // namespace
