#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "client/killswitch.h"
#include "platform/linux/unix_pipe.h"
#include "svcipc/conn.h"
#include "svcipc/protocol.h"
#include "svcipc/redact.h"

namespace {

// 24 lower-case hexadecimal digits (std::regex trips GCC 12's maybe-uninitialized warning).
bool isLowerHex24(const std::string& s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

using svcipc::Message;
using svcipc::Request;
using svcipc::RunOptions;

TEST(SvcProtocol, RequestKeysInOrderEmptyOnesLeftOut) {
  RunOptions full;
  full.ConnectionString = "vpn://h:1/t";
  full.PreferredNodeID = "n1";
  full.DeviceID = "d";
  full.ClientVersion = "1.2";
  full.TransportPreference = "udp";
  full.UseServerRouting = true;
  full.ClientDirectCoreEnabled = true;
  full.ClientDirectTCPEnabled = true;
  full.TorrentBypassEnabled = true;
  full.SplitTunnelMode = "selected";
  full.SplitTunnelApps = {"/usr/bin/a"};
  full.KillSwitch = true;
  struct Case {
    Request r;
    std::string want;
  };
  // Empty strings, false flags and empty lists are left out, with one exception: connection_string
  // is written even when empty, as the run with default RunOptions shows. Absent options drop the
  // whole "options" object.
  for (const auto& c : std::vector<Case>{
           {{"ping", "", "", std::nullopt}, R"({"op":"ping"})"},
           {{"cancel", "r1", "", std::nullopt}, R"({"op":"cancel","run_id":"r1"})"},
           {{"release_hold", "", "h1", std::nullopt}, R"({"op":"release_hold","hold_id":"h1"})"},
           {{"run", "r1", "", RunOptions{}}, R"({"op":"run","run_id":"r1","options":{"connection_string":""}})"},
           {{"run", "r1", "h1", full},
            R"({"op":"run","run_id":"r1","hold_id":"h1","options":{"connection_string":"vpn://h:1/t",)"
            R"("preferred_node_id":"n1","device_id":"d","client_version":"1.2","transport_preference":"udp",)"
            R"("use_server_routing":true,"client_direct_core_enabled":true,"client_direct_tcp_enabled":true,)"
            R"("torrent_bypass_enabled":true,"split_tunnel_mode":"selected","split_tunnel_apps":["/usr/bin/a"],)"
            R"("kill_switch":true}})"},
       }) {
    const std::string got = svcipc::encodeRequest(c.r);
    EXPECT_EQ(got, c.want);
    auto back = svcipc::decodeRequest(got);
    ASSERT_TRUE(back.ok()) << got;
    // Comparing the second encoding with the expected text covers every field of the full request
    // without needing an equality operator on Request.
    EXPECT_EQ(svcipc::encodeRequest(*back), c.want) << "decode keeps every field";
  }
}

TEST(SvcProtocol, MessageKeysInOrderWithStatsAndProfile) {
  // The fields are filled by position: kind, text, stats, profile, error, then the canceled,
  // preempted and key_session_ended flags. Inserting a field in the middle of Message would shift
  // these values.
  Message done{"done", "", std::nullopt, std::nullopt, "x", true, true, true};
  EXPECT_EQ(svcipc::encodeMessage(done), R"({"kind":"done","error":"x","canceled":true,"preempted":true,"key_session_ended":true})");
  EXPECT_EQ(svcipc::encodeMessage(Message{"ok"}), R"({"kind":"ok"})");

  client::Stats s;
  // The 250 microseconds give the fraction .000250, written as .00025 because trailing zeros are
  // dropped. The whole seconds give 2023-11-14T22:13:20.
  s.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  s.UploadedBytes = 10;
  s.DownloadedBytes = 20;
  s.UploadBps = 1.5;
  s.DownloadBps = 2;
  s.TunnelIPv4 = "10.0.0.2";
  s.ServerIPv4 = "192.0.2.1";
  Message st{"stats"};
  st.Stats = s;
  // Unlike the message around it, the stats object keeps its empty fields: TunnelIPv6 is not set
  // above and still appears as "". ServerIPv4 comes before TunnelIPv4.
  EXPECT_EQ(svcipc::encodeMessage(st),
            R"({"kind":"stats","stats":{"StartedAt":"2023-11-14T22:13:20.00025Z","UploadedBytes":10,)"
            R"("DownloadedBytes":20,"UploadBps":1.5,"DownloadBps":2,"TunnelIPv6":"","ServerIPv4":"192.0.2.1",)"
            R"("TunnelIPv4":"10.0.0.2"}})");

  zr::Profile p;
  p.Username = "u";
  p.TrafficUsedBytes = 5;
  p.ServerCaps = {"a"};
  p.ConnectionBlocked = true;
  zr::Node n;
  n.ID = "n1";
  n.Host = "h";
  p.Nodes.push_back(n);
  Message pm{"profile"};
  pm.Profile = p;
  // One message of each shape goes through decode and encode again, and must come back as the same
  // line.
  for (const Message& m : {done, st, pm}) {
    const std::string line = svcipc::encodeMessage(m);
    auto back = svcipc::decodeMessage(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().message();
    EXPECT_EQ(svcipc::encodeMessage(*back), line);
  }
  // Compares the profile itself, which catches a field that the encoder leaves out. The line
  // comparison above would miss that, because both lines would lack it.
  EXPECT_EQ(svcipc::decodeMessage(svcipc::encodeMessage(pm))->Profile, p);
  EXPECT_EQ(svcipc::decodeMessage(R"({"kind":"event","text":"t","future":1})")->Text, "t") << "unknown keys ignored";
  EXPECT_FALSE(svcipc::decodeMessage("not json").ok());
  // A known key with a value of the wrong type is an error, whereas an unknown key is skipped.
  EXPECT_FALSE(svcipc::decodeMessage(R"({"kind":1})").ok());
}

TEST(SvcProtocol, ValidateRunOptions) {
  struct Case {
    std::string mode;
    std::vector<std::string> apps;
    std::string want;
  };
  // One byte over the longest accepted path, which is 1024 bytes.
  const std::string longPath(1025, 'a');
  // The limits are tried on both sides: 1024 bytes pass and 1025 fail, 512 apps pass and 513 fail.
  // Modes are case-sensitive, so "Selected" is refused, and the message shows the mode quoted with
  // its quotes and line feed escaped. The path with a zero byte is built with an explicit length
  // of 3, as a plain literal would end at "a".
  for (const auto& c : std::vector<Case>{
           {"", {}, ""},
           {"all", {}, ""},
           {"selected", {std::string(1024, 'a')}, ""},
           {"excluded", std::vector<std::string>(512, "x"), ""},
           {"Selected", {}, "недопустимый режим раздельного туннеля \"Selected\""},
           {"a\"b\n", {}, "недопустимый режим раздельного туннеля \"a\\\"b\\n\""},
           {"all", std::vector<std::string>(513, "x"), "слишком много приложений раздельного туннеля: 513 (не больше 512)"},
           {"all", {longPath}, "недопустимый путь приложения раздельного туннеля"},
           {"all", {std::string("a\0b", 3)}, "недопустимый путь приложения раздельного туннеля"},
       }) {
    RunOptions o;
    o.SplitTunnelMode = c.mode;
    o.SplitTunnelApps = c.apps;
    const auto st = o.Validate();
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.mode << " " << c.apps.size();
  }
}

TEST(SvcProtocol, ConversionBothWays) {
  client::Options o;
  o.ConnectionString = "vpn://h:1/t";
  o.AdapterName = "other";
  o.DNSServers = {"1.1.1.1"};
  o.TransportPreference = "tcp";
  o.SplitTunnelMode = "excluded";
  o.SplitTunnelApps = {"/a"};
  o.TorrentBypassEnabled = true;
  EXPECT_FALSE(RunOptions::From(o).KillSwitch);
  o.KillSwitch = std::make_shared<client::AdapterHold>();
  const RunOptions r = RunOptions::From(o);
  EXPECT_TRUE(r.KillSwitch);
  EXPECT_EQ(svcipc::encodeRunOptions(r),
            R"({"connection_string":"vpn://h:1/t","transport_preference":"tcp","torrent_bypass_enabled":true,)"
            R"("split_tunnel_mode":"excluded","split_tunnel_apps":["/a"],"kill_switch":true})");
  o.KillSwitch->SetAllowLAN(true);
  EXPECT_NE(svcipc::encodeRunOptions(RunOptions::From(o)).find(R"("kill_switch":true,"allow_lan":true})"),
            std::string::npos)
      << "the local network's exception goes with the kill switch";
  auto decoded = svcipc::decodeRequest(R"({"op":"run","options":{"connection_string":"x","allow_lan":true}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->Options->AllowLAN);
  const client::Options back = r.ToOptions();
  EXPECT_EQ(back.AdapterName, "ZR");
  EXPECT_EQ(back.ConnectionString, o.ConnectionString);
  EXPECT_EQ(back.SplitTunnelApps, o.SplitTunnelApps);
  EXPECT_TRUE(back.TorrentBypassEnabled);
  EXPECT_EQ(back.KillSwitch, nullptr);
  EXPECT_TRUE(back.DNSServers.empty());
}

TEST(SvcProtocol, NewIDIs24HexDigits) {
  // Two calls in a row must differ, since these IDs tell runs and holds apart.
  const std::string a = svcipc::newID(), b = svcipc::newID();
  EXPECT_TRUE(isLowerHex24(a)) << a;
  EXPECT_NE(a, b);
}

TEST(SvcProtocol, RedactsConnectionKeyTokens) {
  struct Case {
    std::string in, want;
  };
  // The part after the host's slash is masked up to a space, quote or angle bracket, and the host
  // stays readable. The scheme matches in either case, but not inside a longer word such as
  // "myvpn". Without a slash after the host there is no token to mask.
  for (const auto& c : std::vector<Case>{
           {"key vpn://host:443/SECRET end", "key vpn://host:443/[скрыто] end"},
           {"ZR://h/abc'x", "ZR://h/[скрыто]'x"},
           {"<vpn://h:1/tok>", "<vpn://h:1/[скрыто]>"},
           {"myvpn://h/tok", "myvpn://h/tok"},
           {"vpn://hostonly", "vpn://hostonly"},
           {"a vpn://h/1 b zr://g/2", "a vpn://h/[скрыто] b zr://g/[скрыто]"},
       }) {
    EXPECT_EQ(svcipc::redactKeys(c.in), c.want) << c.in;
  }
}

// Lines over a real socket, written by another thread in pieces.
class LineFraming : public ::testing::Test {
 protected:
  // Returns the results of the given number of readLine calls, errors included, so a test can ask
  // for one line more than was sent and see the end of the stream.
  std::vector<common::Result<std::string>> readAll(std::vector<std::string> pieces, std::size_t lines) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto reader = platform::linuxos::socketConn(sv[0]);
    auto writer = platform::linuxos::socketConn(sv[1]);
    // Writing needs its own thread: a piece of a mebibyte can exceed the socket's buffer, and
    // Write would then block before anyone reads. Closing the writer afterwards is what gives the
    // reader its end of stream.
    std::thread w([&] {
      for (const auto& p : pieces) (void)writer->Write(p);
      (void)writer->Close();
    });
    svcipc::LineReader r(*reader, 4096);
    std::vector<common::Result<std::string>> out;
    for (std::size_t i = 0; i < lines; ++i) out.push_back(r.readLine());
    (void)reader->Close();
    // The reader is closed before this join on purpose. When readLine gives up on a long line, the
    // writer may still be blocked in Write, and closing the other end lets it finish.
    w.join();
    return out;
  }
};

TEST_F(LineFraming, LimitAtExactlyOneMebibyte) {
  const std::string max(svcipc::kMaxLine, 'a');
  // The limit counts the text without its line feed, so kMaxLine bytes plus "\n" still pass. The
  // third read finds the writer closed and returns ErrEOF.
  auto got = readAll({max + "\n", "x\r\n"}, 3);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0]->size(), svcipc::kMaxLine);
  ASSERT_TRUE(got[1].ok());
  EXPECT_EQ(*got[1], "x") << "carriage return dropped";
  ASSERT_FALSE(got[2].ok());
  EXPECT_TRUE(common::Is(got[2].error(), common::ErrEOF));

  got = readAll({max + "b\n"}, 1);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message(), "line too long");
  // Too long even when the line feed never comes.
  got = readAll({max, "bb"}, 1);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message(), "line too long");
}

TEST_F(LineFraming, PiecesJoined) {
  // The cuts fall inside a key, after a colon and just past a line feed. The third piece ends one
  // line and begins the next, so the reader has to keep "{}" for the second call.
  auto got = readAll({"{\"ki", "nd\":", "\"ok\"}\n{}", "\n"}, 2);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(*got[0], R"({"kind":"ok"})");
  EXPECT_EQ(*got[1], "{}");
}

}  // namespace
