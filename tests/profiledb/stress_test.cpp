// tests/profiledb/stress_test.cpp
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "temp_home.h"

namespace profiledb {
namespace {

using profiledb_test::TempHome;

// Runs eight threads of random saves, deletes and edits against one store and checks that no
// change is lost. Each worker keeps a map from profile ID to the state it expects, updates it
// after each call, and compares return values with it on the way. After all threads have joined,
// the maps are merged and compared with a store newly opened on the file. The one profile that all
// workers refresh stays outside the maps and is only checked for being there once.
struct Expected {
  ClientRoutingSettings routing = defaultClientRoutingSettings();
  std::string selected;
  bool explicitChoice = false;
};

// Each worker owns its tokens, so its own record of what it did predicts its profiles
// exactly; all workers also refresh one shared profile.
void worker(DB& db, int t, std::map<std::string, Expected>& mine, std::vector<std::string>& errors) {
  // A fixed seed per worker repeats its sequence of operations on each run; how the threads
  // interleave still varies.
  std::mt19937 rng(1000 + t);
  const std::string host = "10.0." + std::to_string(t) + ".1";
  // All four spellings normalise to the same server, so the spelling picked must not affect which
  // profile is hit.
  const std::vector<std::string> spellings{host, "vpn://" + host + "/", host + ":999",
                                           "  " + host + " "};
  ProfileInfo info;
  for (const char* id : {"n1", "n2"}) info.Nodes.push_back(Node{.ID = id, .Host = "h", .ControlPort = 1});
  // Each worker has its own error list, so this needs no lock.
  auto fail = [&](const std::string& what) { errors.push_back("worker " + std::to_string(t) + ": " + what); };

  for (int op = 0; op < 200; ++op) {
    // Six tokens over 200 operations make repeated saves, deletes and edits of missing profiles
    // frequent.
    const int k = static_cast<int>(rng() % 6);
    std::string token = "w" + std::to_string(t) + "-k" + std::to_string(k);
    // IDs are lowered, so "W0-k1" and "w0-k1" have to reach the same profile.
    if (rng() % 2) token[0] = 'W';
    const std::string id = profileID(host, token);
    // This is the state before the operation, and the checks below depend on that.
    const auto it = mine.find(id);
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: {
        auto r = db.SaveProfileResult(spellings[rng() % spellings.size()], token, info);
        if (!r.status.ok()) fail("save: " + r.status.error().message());
        if (r.wasDuplicate != (it != mine.end())) fail("duplicate flag wrong for " + id);
        // An existing entry is left as it is, because a refresh keeps routing and selection.
        mine.try_emplace(id);
        break;
      }
      case 4: case 5: {
        // Deleting must succeed whether or not the profile exists.
        if (auto st = db.Delete(id); !st.ok()) fail("delete: " + st.error().message());
        mine.erase(id);
        break;
      }
      case 6: case 7: {
        ClientRoutingSettings s = defaultClientRoutingSettings();
        s.TransportPreference = std::vector<std::string>{"auto", "tcp", "https"}[rng() % 3];
        s.DNSServersText = "10.0.0." + std::to_string(op);
        s.TorrentBypassEnabled = rng() % 2;
        auto r = db.UpdateRouting(id, s);
        if (it == mine.end()) {
          if (r || !common::Is(r.error(), ErrProfileNotFound)) fail("routing on a missing profile");
          break;
        }
        if (!r) { fail("routing: " + r.error().message()); break; }
        // The store normalises what it is given, so the expectation is normalised as well.
        it->second.routing = NormalizeClientRoutingSettings(s);
        if (s.TransportPreference == "https" && !it->second.explicitChoice) it->second.selected.clear();
        break;
      }
      case 8: {
        // Every save supplies both nodes, so a missing profile is the only reason for an expected
        // refusal.
        const std::string node = std::vector<std::string>{"", "n1", "n2"}[rng() % 3];
        auto r = db.UpdateSelectedNode(id, node);
        if (it == mine.end()) {
          if (r) fail("selection on a missing profile");
          break;
        }
        if (!r) { fail("select: " + r.error().message()); break; }
        it->second.selected = node;
        it->second.explicitChoice = true;
        break;
      }
      default: {
        // The duplicate flag is not checked here, since another worker may have created the
        // profile first.
        auto r = db.SaveProfileResult("shared.example", "Shared", info);
        if (!r.status.ok()) fail("shared save: " + r.status.error().message());
      }
    }
  }
}

TEST(Stress, EightWritersLoseNothing) {
  TempHome home;
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message();
  constexpr int kWorkers = 8;
  // Both vectors have their full size before any thread starts, so the references handed to
  // workers stay valid.
  std::vector<std::map<std::string, Expected>> expected(kWorkers);
  std::vector<std::vector<std::string>> errors(kWorkers);
  {
    // Leaving this block joins the threads, so the maps and error lists are read only after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWorkers; ++t) {
      // The worker number is captured by value because the loop variable moves on while the
      // threads run.
      threads.emplace_back([&, t] { worker(**db, t, expected[t], errors[t]); });
    }
  }
  for (const auto& list : errors) {
    for (const auto& e : list) ADD_FAILURE() << e;
  }

  std::map<std::string, Expected> want;
  // Workers use different hosts, so their IDs never collide and merge moves every entry.
  for (auto& m : expected) want.merge(m);
  auto reopened = openFile(home.file());
  ASSERT_TRUE(reopened) << reopened.error().message();
  const auto onDisk = (*reopened)->Snapshot();
  EXPECT_EQ(profiledb_test::readAll(home.file()), encodeFile((*db)->Snapshot()))
      << "the file mirrors the store";

  std::set<std::string> ids;
  for (const auto& p : onDisk) {
    EXPECT_TRUE(ids.insert(p.ID).second) << "twice: " << p.ID;
    // The shared profile is already in ids at this point, so it still takes part in the counts
    // below.
    if (p.ID == "shared@shared.example_999") continue;
    const auto it = want.find(p.ID);
    if (it == want.end()) {
      ADD_FAILURE() << "unexpected profile " << p.ID;
      continue;
    }
    // Loading normalises, so a never-edited mode reads back as "all".
    EXPECT_EQ(p.ClientRouting, NormalizeClientRoutingSettings(it->second.routing)) << p.ID;
    EXPECT_EQ(p.SelectedNodeID, it->second.selected) << p.ID;
    EXPECT_EQ(p.SelectedNodeExplicit, it->second.explicitChoice) << p.ID;
  }
  EXPECT_EQ(ids.count("shared@shared.example_999"), 1u);
  // Each profile on disk was matched to an expected one above, so equal counts also prove that
  // none is missing.
  EXPECT_EQ(ids.size(), want.size() + 1);
}

}  // namespace
}  // namespace profiledb
