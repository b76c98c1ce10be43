// The node's own replay window, superframe splitter and "open" settings, apart from the
// client's code they are checked against end to end.
#include <gtest/gtest.h>

#include "testnode/accounts.h"
#include "testnode/data_frames.h"

namespace {

using testnode::NodeReplayWindow;

// The window is 65536 sequences wide. After 70000 the oldest one still accepted is 70000 - 65535 =
// 4465, while 4464 is too old. Zero is never a valid sequence, even for a fresh window.
TEST(NodeReplayWindow, AcceptsEachSequenceOnceWithinTheWindow) {
  struct Step {
    std::uint32_t seq;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"zero", {{0, false}}},
           {"repeat", {{1, true}, {2, true}, {1, false}, {2, false}, {3, true}}},
           {"late but inside", {{10, true}, {4, true}, {4, false}}},
           {"too-old edge", {{70000, true}, {4464, false}, {4465, true}, {4465, false}}},
           {"a jump past the width forgets everything older",
            {{5, true}, {5 + 65536, true}, {5, false}, {6, true}, {5 + 65535, true}}},
           // The slot of 65537 held 1: moving past it must clear it, not report a replay.
           {"ring reuse", {{1, true}, {65537, true}, {65536, true}, {2, true}, {1, false}}},
           {"last sequence of a key", {{3, true}, {2147483647, true}, {2147483647, false}, {3, false}}},
       }) {
    SCOPED_TRACE(c.name);
    // A new window for each row; the steps inside a row share it and depend on their order.
    NodeReplayWindow w;
    for (const auto& s : c.steps) EXPECT_EQ(w.accept(s.seq), s.accepted) << "sequence " << s.seq;
  }
}

std::uint32_t be32(const testnode::Bytes& b, std::size_t at) {
  // The casts come before the shifts, so a top byte of 0x80 or more does not shift into the sign
  // bit of an int.
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The fragment size counts payload without the 20-byte header: 2400 bytes by 1200 make two
// fragments, and one byte more makes a third. At most 128 fragments are made, so a size that is
// too small is raised: 1000 / 128 rounds up to 8 bytes, which gives 125 fragments.
TEST(SplitSuperframe, FragmentsCarryTheHeaderAndRebuildTheFrame) {
  struct Case {
    std::size_t frame;
    std::size_t fragmentSize;
    std::size_t count;
  };
  for (const auto& c : std::vector<Case>{
           {100, 1200, 1},
           {2400, 1200, 2},
           {2401, 1200, 3},
           {262144, 1200, 128},  // 1200 bytes would need 219 fragments: they grow to 2048
           {1000, 1, 125},  // 8 bytes each, so that 128 fragments would hold it
       }) {
    SCOPED_TRACE(fmt::format("{} bytes by {}", c.frame, c.fragmentSize));
    testnode::Bytes frame(c.frame);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 7);
    const auto frags = testnode::splitSuperframe(0xA1B2C3D4, 77, frame, c.fragmentSize);
    ASSERT_EQ(frags.size(), c.count);
    testnode::Bytes rebuilt;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      const auto& f = frags[i];
      // More than the header must be there; this also covers the fixed offsets read below.
      ASSERT_GT(f.size(), 20u);
      // The header is the session in 4 bytes, the mark "zrSF", the superframe's number in 4, the
      // index and the count in 2 each, and the length of the whole frame in 4, everything
      // big-endian.
      EXPECT_EQ(be32(f, 0), 0xA1B2C3D4u);
      EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 8), "zrSF");
      EXPECT_EQ(be32(f, 8), 77u);
      EXPECT_EQ(std::size_t(f[12] << 8 | f[13]), i);
      EXPECT_EQ(std::size_t(f[14] << 8 | f[15]), c.count);
      EXPECT_EQ(be32(f, 16), c.frame);
      rebuilt.insert(rebuilt.end(), f.begin() + 20, f.end());
    }
    EXPECT_EQ(rebuilt, frame);
  }
  // An empty frame and one byte above the 262144 limit both give no fragments at all, so a caller
  // sees an empty list and no error.
  EXPECT_TRUE(testnode::splitSuperframe(1, 1, {}, 1200).empty());
  EXPECT_TRUE(testnode::splitSuperframe(1, 1, testnode::Bytes(262145), 1200).empty());
}

TEST(OpenSettings, ReadStrictlyWithDefaults) {
  auto a = testnode::Accounts::parse(R"({"accounts":[
    {"token":"t1","open":{}},
    {"token":"t2","open":{"data_port":0,"udp_port":"node","ipv6":{"address":"2001:db8::5"},
      "replies":{"superframe":"always","fragment_size":300},
      "faults":{"garbage":3,"fragments":"reversed"},"transport_for":{"quic":"quic"}}},
    {"token":"t3"},
    {"token":"t4","open":{"faults":{"flood":4},"override":{"data_port":-1,"tunnel_mtu":70000}}}
  ]})");
  ASSERT_TRUE(a) << a.error().message();
  // The references d, s and o point into a, which must stay alive and unchanged while they are
  // used.
  const auto& d = *a->find("t1")->open;
  EXPECT_EQ(d.transport, "udp");
  EXPECT_EQ(d.dataPort, testnode::kNodePort);
  EXPECT_FALSE(d.udpPort);
  EXPECT_FALSE(d.ipv6Enabled);
  EXPECT_FALSE(d.dataFeatures);
  EXPECT_EQ(d.replies.superframe, testnode::SuperframeMode::Auto);
  const auto& s = *a->find("t2")->open;
  // Port 0 is kept as a real value and is not taken for "use the default", which is kNodePort.
  EXPECT_EQ(s.dataPort, 0);
  EXPECT_EQ(s.udpPort, testnode::kNodePort);
  // Giving an address is enough to switch IPv6 on; the entry has no "enabled" key.
  EXPECT_TRUE(s.ipv6Enabled);
  EXPECT_EQ(s.tunnelIPv6, "2001:db8::5");
  EXPECT_EQ(s.replies.fragmentSize, 300u);
  EXPECT_EQ(s.faults.garbage, 3);
  EXPECT_EQ(s.faults.fragments, testnode::FragmentOrder::Reversed);
  EXPECT_EQ(s.transportFor.size(), 1u);
  // No "open" key leaves the settings absent, unlike the empty object of t1, which gives a full
  // set of defaults.
  EXPECT_FALSE(a->find("t3")->open);
  const auto& o = *a->find("t4")->open;
  EXPECT_EQ(o.faults.flood, 4);
  // The override is kept as raw text without range checks, so -1 and 70000 pass here although a
  // plain data_port of 70000 is refused below.
  EXPECT_EQ(o.overrideJson, R"({"data_port":-1,"tunnel_mtu":70000})");
  EXPECT_TRUE(d.overrideJson.empty());

  struct Case {
    const char* open;
    const char* error;
  };
  // Nested settings are reported by their bare key, such as "garbage" and not "faults.garbage".
  // The rows 65 and -1 lie just outside the two ends of 0–64.
  for (const auto& c : std::vector<Case>{
           {R"({"tunel_ip":"x"})", "accounts: account \"a\": unknown key \"tunel_ip\""},
           {R"({"data_port":"udp"})", "accounts: account \"a\": data_port must be \"node\" or a port 0–65535"},
           {R"({"data_port":70000})", "accounts: account \"a\": data_port must be \"node\" or a port 0–65535"},
           {R"({"faults":{"fragments":"shuffled"}})", "accounts: account \"a\": unknown fragments \"shuffled\""},
           {R"({"faults":{"garbage":65}})", "accounts: account \"a\": garbage must lie in 0–64"},
           {R"({"faults":{"flood":-1}})", "accounts: account \"a\": flood must lie in 0–64"},
           {R"({"override":[["data_port",70000]]})", "accounts: account \"a\": override must be an object"},
           {R"({"replies":{"superframe":true}})", "accounts: account \"a\": superframe must be a string"},
           {R"({"ipv6":{"enabled":"yes"}})", "accounts: account \"a\": enabled must be true or false"},
           {R"({"data_features":"echo"})", "accounts: account \"a\": data_features must be a list of strings"},
       }) {
    auto bad = testnode::Accounts::parse(std::string(R"({"accounts":[{"token":"a","open":)") + c.open + "}]}");
    ASSERT_FALSE(bad) << c.open;
    EXPECT_EQ(bad.error().message(), c.error) << c.open;
  }
}

}  // namespace
