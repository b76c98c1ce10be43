// The real ostrell-service process, driven through the client side of the link and by raw
// clients running under other uids.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/linux/unix_pipe.h"
#include "scripted_service.h"
#include "support/test_support.h"
#include "svcipc/remote.h"
#include "svcipc/service.h"

namespace {

using svctest::TempDir;
using namespace std::chrono_literals;

// The profile port (8603) of a reserved loopback address, taking connections into its
// backlog and never answering: a run against it stays in its first exchange until stopped or
// until the fetch's 10 s deadline.
class SilentPort {
 public:
  SilentPort() {
    for (const auto& host : testsupport::serverLoopbacks()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8603);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 64) == 0) {
        host_ = host;
        return;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentPort() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  const std::string& host() const { return host_; }
  std::string key() const { return "vpn://" + host_ + ":443/tok-silent"; }
  // True when a connection waits in the backlog: somebody dialled.
  bool dialled() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::string host_;
};

// Who runs a raw client: a uid, its primary group and its supplementary groups.
struct Account {
  int uid;
  int gid;
  std::string groups;  // "" clears them
};
constexpr int kNogroup = 65534;  // the group the tests' service admits
const Account kRoot{0, 0, "0"};
const Account kMember{65534, kNogroup, ""};
const Account kStranger{65534, 65533, ""};

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // other uids reach the socket
    path_ = (dir_.path() / "ostrell.sock").string();
    log_ = dir_.path() / "service.log";
    resolv_ = dir_.path() / "resolv.conf";
    std::ofstream(resolv_) << "nameserver 192.0.2.53\n";
    dial_ = platform::linuxos::unixPipeDialer(path_);
  }
  void TearDown() override {
    if (proc_ && proc_->running()) {
      ::kill(proc_->pid(), SIGTERM);
      EXPECT_EQ(proc_->waitExit(30s), 0) << "clean exit on SIGTERM";
    }
  }

  // The service admits root and the group "nogroup"; its log goes to log_.
  void startService(const std::vector<std::string>& extra = {}, const std::string& wrapper = "") {
    std::string cmd = "exec " + wrapper + " " + OSTRELL_SERVICE_BIN + " --socket " + path_ +
                      " --group nogroup --resolv-conf " + resolv_.string();
    for (const auto& a : extra) cmd += " " + a;
    cmd += " 2>" + log_.string();
    proc_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"sh", "-c", cmd});
    ASSERT_EQ(proc_->waitForLine("LISTENING ", 20s), path_) << serviceLog();
  }

  std::string serviceLog() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for the service to log a line holding text (its log is a file: polled).
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (serviceLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> as(const Account& a, std::vector<std::string> args) const {
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid),
                                  a.groups.empty() ? "--clear-groups" : "--groups=" + a.groups, OSTRELL_PYTHON,
                                  OSTRELL_SOURCE_DIR "/tests/svcipc/raw_client.py", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // One line sent by account a; the service's first reply line ("REPLY-EOF", "ERROR …").
  std::string sendAs(const Account& a, const std::string& line) {
    testsupport::ChildProcess c(as(a, {"send", line}));
    std::string got = c.waitForLine("", 40s);
    return got.rfind("REPLY ", 0) == 0 ? got.substr(6) : got;
  }

  // A run in the background whose first event is reported through the returned future.
  struct Background {
    // The running task refers to this object, so it must outlive the run. The future is declared
    // last and thus destroyed first, and since it comes from std::async its destructor waits for
    // the task while the other members still exist.
    std::stop_source stop;
    std::promise<void> firstEvent;
    bool sawEvent = false;
    std::future<common::Status> result;
  };
  void start(Background& b, const std::string& key, const std::string& holdID = "") {
    client::Options o;
    o.ConnectionString = key;
    o.Event = [&b](std::string_view) {
      if (!b.sawEvent) {
        b.sawEvent = true;
        b.firstEvent.set_value();
      }
    };
    b.result = std::async(std::launch::async,
                          [this, &b, o, holdID] { return svcipc::RunRemote(b.stop.get_token(), dial_, holdID, o); });
  }
  static bool firstEvent(Background& b) { return b.firstEvent.get_future().wait_for(30s) == std::future_status::ready; }

  // Sends one raw line as root and returns the reply line (or the read error's text).
  std::string raw(const std::string& bytes) {
    auto c = dial_();
    if (!c) return c.error().message();
    (void)(*c)->Write(bytes);
    // Goes around the client's encoder, so a test can send lines that it would not produce. The
    // caller has to include the line ending.
    svcipc::LineReader r(**c, 4096);
    auto line = r.readLine();
    (void)(*c)->Close();
    return line ? *line : line.error().message();
  }

  std::string runLine(const std::string& key, const std::string& runID = "r1", const std::string& holdID = "") {
    std::string line = R"({"op":"run","run_id":")" + runID + "\"";
    if (!holdID.empty()) line += R"(,"hold_id":")" + holdID + "\"";
    return line + R"(,"options":{"connection_string":")" + key + R"(","kill_switch":true}})";
  }

  TempDir dir_;
  std::string path_;
  std::filesystem::path log_, resolv_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
  svcipc::Dialer dial_;
};

TEST_F(ServiceProcess, PingAndAFailingRun) {
  const testsupport::ClosedPort closed("", 8603);
  ASSERT_TRUE(closed.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", closed.host()}));
  ASSERT_TRUE(svcipc::Ping(dial_).ok());
  std::vector<std::string> events;
  client::Options o;
  o.ConnectionString = "vpn://" + closed.host() + ":443/tok-refused";
  o.Event = [&](std::string_view l) { events.emplace_back(l); };
  const auto st = svcipc::RunRemote({}, dial_, "", o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("refused"), std::string::npos) << st.error().message();
  EXPECT_FALSE(events.empty()) << "the run's log lines come back as events";
}

// Root and the members of the service's group, primary or supplementary, drive the tunnel;
// anybody else is told why and nothing they ask for is done.
TEST_F(ServiceProcess, OnlyRootAndTheGroupMayDriveTheTunnel) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  const std::string refusal =
      R"({"kind":"done","error":"служба ostrell: пользователю 65534 не разрешено управлять туннелем — нужна группа nogroup"})";
  struct Case {
    Account who;
    std::string line;
    std::string want;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {kRoot, R"({"op":"ping"})", R"({"kind":"ok"})", "root"},
           {kMember, R"({"op":"ping"})", R"({"kind":"ok"})", "a member by its primary group"},
           {Account{65534, 65533, "65534"}, R"({"op":"ping"})", R"({"kind":"ok"})", "a member by a supplementary group"},
           {kStranger, R"({"op":"ping"})", refusal, "not a member"},
           {kStranger, runLine(silent.key()), refusal, "not a member, with a run"},
           {kStranger, R"({"op":"release_hold","hold_id":"h"})", refusal, "not a member, releasing"},
       }) {
    EXPECT_EQ(sendAs(c.who, c.line), c.want) << c.why;
  }
  EXPECT_FALSE(silent.dialled()) << "no run of a stranger reached the network";
  EXPECT_TRUE(waitLog("connection of user=65534 refused: not allowed to drive the tunnel")) << serviceLog();
}

// The application refuses servers it does not trust; the service checks again itself before
// it dials anything, so a client of its own cannot route the machine anywhere.
TEST_F(ServiceProcess, UntrustedServersAreRefusedBeforeAnythingIsDialled) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService());
  for (const std::string& key : {silent.key(), silent.host() + ":443/tok-schemeless"}) {
    client::Options o;
    o.ConnectionString = key;
    const auto st = svcipc::RunRemote({}, dial_, "", o);
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.error().message(), "Неавторизованный сервис") << key;
  }
  EXPECT_FALSE(silent.dialled()) << "the untrusted server was dialled";
  EXPECT_TRUE(waitLog("server=" + silent.host() + ":443 not trusted")) << serviceLog();
}

TEST_F(ServiceProcess, CancelStopsTheRun) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  Background b;
  start(b, silent.key());
  ASSERT_TRUE(firstEvent(b));
  b.stop.request_stop();
  const auto st = b.result.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), common::ErrCanceled)) << st.error().message();
  EXPECT_TRUE(svcipc::Ping(dial_).ok()) << "still serving";
}

TEST_F(ServiceProcess, TheSameUsersSecondClientPreemptsTheFirst) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  Background first, second;
  start(first, silent.key());
  ASSERT_TRUE(firstEvent(first));
  start(second, silent.key());
  ASSERT_EQ(first.result.wait_for(30s), std::future_status::ready);
  const auto st = first.result.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), svcipc::ErrTunnelBusy)) << st.error().message();
  ASSERT_TRUE(firstEvent(second));
  second.stop.request_stop();
  EXPECT_TRUE(common::Is(second.result.get().error(), common::ErrCanceled));
}

// Another user is answered busy, and the running tunnel (with its kill switch) is left alone.
TEST_F(ServiceProcess, AnotherUsersRunIsAnsweredBusy) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  Background victim;
  start(victim, silent.key(), "0123456789abcdef01234567");
  ASSERT_TRUE(firstEvent(victim));
  EXPECT_EQ(sendAs(kMember, runLine(silent.key(), "a1", "feedfacefeedfacefeedface")),
            R"({"kind":"done","error":"туннель ostrell занят подключением другого пользователя","preempted":true})");
  EXPECT_EQ(sendAs(kMember, R"({"op":"release_hold","hold_id":"0123456789abcdef01234567"})"), R"({"kind":"ok"})");
  EXPECT_TRUE(waitLog("release_hold hold=")) << serviceLog();
  EXPECT_NE(serviceLog().find("user=65534 found=false"), std::string::npos) << "another user's hold ID is unknown";
  EXPECT_EQ(serviceLog().find(" preempts "), std::string::npos) << "the victim's run was left alone";
  victim.stop.request_stop();
  const auto st = victim.result.get();
  EXPECT_FALSE(common::Is(st.error(), svcipc::ErrTunnelBusy)) << st.error().message();
}

// A client that disappears leaves its hold for a while (its series may be between attempts);
// then the hold goes, and another user's run is no longer busy. The same user's next series
// takes the hold over.
TEST_F(ServiceProcess, AnAbandonedHoldIsReleasedAfterTheGrace) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host(), "--hold-grace", "2"}));
  // The member's run: its first event read, then the client is gone.
  EXPECT_NE(sendAs(kMember, runLine(silent.key(), "m1", "aaaaaaaaaaaaaaaaaaaaaaaa")).find(R"("kind":"event")"),
            std::string::npos);
  EXPECT_NE(sendAs(kMember, runLine(silent.key(), "m2", "bbbbbbbbbbbbbbbbbbbbbbbb")).find(R"("kind":"event")"),
            std::string::npos);
  EXPECT_TRUE(waitLog("adopted as hold=")) << "the same user's new series takes the hold over: " << serviceLog();
  // Within the grace the tunnel is still the member's.
  client::Options o;
  o.ConnectionString = silent.key();
  EXPECT_TRUE(common::Is(svcipc::RunRemote({}, dial_, "", o).error(), svcipc::ErrTunnelBusy));
  ASSERT_TRUE(waitLog("of user=65534 released: no client of its user for 2s", 15s)) << serviceLog();
  Background root;
  start(root, silent.key());
  ASSERT_TRUE(firstEvent(root)) << "root's run goes once the abandoned hold is gone";
  root.stop.request_stop();
  EXPECT_TRUE(common::Is(root.result.get().error(), common::ErrCanceled));
}

TEST_F(ServiceProcess, BadRequestsAnsweredWhileAnotherClientIsServed) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  Background b;
  start(b, silent.key());
  ASSERT_TRUE(firstEvent(b));

  struct Case {
    std::string bytes;
    std::string wantPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {"not json\n", R"({"kind":"done","error":"bad request: )"},
           {R"({"op":"dance"})" "\n", R"({"kind":"done","error":"unknown op \"dance\""})"},
           {R"({"op":"run","run_id":"x","options":{"connection_string":"vpn://h/t","split_tunnel_mode":"odd"}})" "\n",
            R"({"kind":"done","error":"недопустимый режим раздельного туннеля \"odd\""})"},
           {std::string(svcipc::kMaxLine + 1, 'a') + "\n", R"({"kind":"done","error":"line too long"})"},
           {R"({"op":"ping"})" "\r\n", R"({"kind":"ok"})"},
       }) {
    const std::string got = raw(c.bytes);
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.bytes.substr(0, 80);
  }
  EXPECT_EQ(serviceLog().find(" preempts "), std::string::npos) << "the run was left alone";
  b.stop.request_stop();
  const auto st = b.result.get();
  EXPECT_FALSE(common::Is(st.error(), svcipc::ErrTunnelBusy)) << st.error().message();
}

// A 600 kB key that does not parse is not echoed back whole (a client that does not read
// would stop the service's write), and such a client keeps nobody waiting.
TEST_F(ServiceProcess, AClientThatDoesNotReadBlocksNobody) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  const std::string bigKey = "vpn://h:<<600000>>";
  const std::string reply = sendAs(kMember, runLine(bigKey));
  EXPECT_EQ(reply.rfind(R"({"kind":"done","error":"parse )", 0), 0u) << reply.substr(0, 300);
  EXPECT_LT(reply.size(), 2 * svcipc::kMaxReplyText) << "the reply is bounded";

  testsupport::ChildProcess deaf(as(kMember, {"noread", runLine(bigKey)}));
  ASSERT_EQ(deaf.waitForLine("SENT", 20s), "");
  // With a hold, so the tunnel stays the member's even when the run ends at its fetch deadline.
  testsupport::ChildProcess deafRun(as(kMember, {"noread", runLine(silent.key(), "d1", "dddddddddddddddddddddddd")}));
  ASSERT_EQ(deafRun.waitForLine("SENT", 20s), "");
  EXPECT_TRUE(waitLog("run=")) << serviceLog();
  // The member's run holds the tunnel; root is refused at once instead of waiting, and its
  // ping is answered.
  EXPECT_TRUE(svcipc::Ping(dial_).ok());
  client::Options o;
  o.ConnectionString = silent.key();
  EXPECT_TRUE(common::Is(svcipc::RunRemote({}, dial_, "", o).error(), svcipc::ErrTunnelBusy));
}

// Thousands of idle connections and hundreds of endless lines from local accounts leave the
// service serving and small at the usual descriptor limit: the connection caps keep them out.
TEST_F(ServiceProcess, FloodsLeaveTheServiceServingInBoundedMemory) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}, "prlimit --nofile=1024:1024"));
  const Account second{65533, kNogroup, ""};
  const Account third{65532, kNogroup, ""};
  testsupport::ChildProcess idle1(as(kMember, {"idle", "2000"}));
  testsupport::ChildProcess idle2(as(second, {"idle", "2000"}));
  testsupport::ChildProcess flood(as(third, {"flood", "300", "1048576"}));
  EXPECT_FALSE(idle1.waitForLine("IDLE ", 60s).empty());
  EXPECT_FALSE(idle2.waitForLine("IDLE ", 60s).empty());
  EXPECT_FALSE(flood.waitForLine("FLOOD ", 120s).empty());

  std::ifstream status("/proc/" + std::to_string(proc_->pid()) + "/status");
  long rssKiB = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rssKiB = std::stol(line.substr(6));
  }
  std::printf("service RSS after the floods: %ld KiB\n", rssKiB);
  EXPECT_GT(rssKiB, 0);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow and quarantine are no measure of ours
  EXPECT_LT(rssKiB, 96 * 1024) << "memory is bounded";
#endif

  const auto pong = svcipc::Ping(dial_);
  EXPECT_TRUE(pong.ok()) << pong.error().message() << "\n" << serviceLog().substr(0, 2000);
  Background b;
  start(b, silent.key());
  EXPECT_TRUE(firstEvent(b)) << "a run still starts";
  b.stop.request_stop();
  const auto st = b.result.get();
  const std::string log = serviceLog();
  EXPECT_TRUE(common::Is(st.error(), common::ErrCanceled)) << st.error().message() << "\n" << log.substr(0, 3000);
  EXPECT_NE(log.find("refused: "), std::string::npos) << "connections over the limits were refused";
  EXPECT_TRUE(proc_->running());
}

// Out of descriptors, accept fails; the service turns connections away, keeps going, and
// serves again once the idle ones have met their deadline.
TEST_F(ServiceProcess, RunningOutOfDescriptorsIsSurvived) {
  ASSERT_NO_FATAL_FAILURE(startService({}, "prlimit --nofile=20:20"));
  testsupport::ChildProcess idle(as(kMember, {"idle", "30"}));
  EXPECT_EQ(idle.waitForLine("IDLE ", 60s), "30");
  EXPECT_TRUE(waitLog("Too many open files — backing off")) << serviceLog().substr(0, 2000);
  EXPECT_TRUE(waitLog("no request within 10s", 30s)) << serviceLog().substr(0, 2000);
  const auto openDescriptors = [&] {
    std::error_code ec;
    const std::filesystem::directory_iterator it("/proc/" + std::to_string(proc_->pid()) + "/fd", ec);
    return ec ? -1 : static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
  };
  for (int i = 0; i < 300 && openDescriptors() > 12; ++i) std::this_thread::sleep_for(50ms);
  const auto pong = svcipc::Ping(dial_);
  EXPECT_TRUE(pong.ok()) << pong.error().message() << "\n" << serviceLog().substr(0, 2000);
  EXPECT_TRUE(proc_->running());
}

// Request fields cannot forge log lines, and neither tokens nor whole IDs reach the log.
TEST_F(ServiceProcess, TheLogCarriesNoForgedLinesTokensOrIDs) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_NO_FATAL_FAILURE(startService({"--control-host", silent.host()}));
  const std::string runID = "0011223344556677889900aa";
  const std::string holdID = "ffeeddccbbaa998877665544";
  Background b;
  client::Options o;
  o.ConnectionString = silent.host() + ":443/secret-token-42";  // no scheme
  std::promise<void> seen;
  bool once = false;
  o.Event = [&](std::string_view) {
    if (!std::exchange(once, true)) seen.set_value();
  };
  auto result = std::async(std::launch::async, [&] { return svcipc::RunRemote(b.stop.get_token(), dial_, holdID, o); });
  ASSERT_EQ(seen.get_future().wait_for(30s), std::future_status::ready);
  b.stop.request_stop();
  (void)result.get();
  raw(R"({"op":"cancel","run_id":"x\nforged: run=1 done"})" "\n");
  raw(R"({"op":"release_hold","hold_id":")" + holdID + R"("})" "\n");
  raw(R"({"op":"cancel","run_id":")" + runID + R"("})" "\n");
  raw(R"({"op":"d\nforged: op"})" "\n");
  ASSERT_TRUE(waitLog("release_hold hold=")) << serviceLog();
  const std::string log = serviceLog();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("forged", 0), 0u) << "a forged line: " << line;
  }
  EXPECT_EQ(log.find("secret-token-42"), std::string::npos) << log;
  EXPECT_NE(log.find("server=" + silent.host() + ":443"), std::string::npos) << log;
  EXPECT_EQ(log.find(runID), std::string::npos) << log;
  EXPECT_EQ(log.find(holdID), std::string::npos) << log;
  EXPECT_NE(log.find("hold=" + svcipc::idDigest(holdID) + " user=0 found=true"), std::string::npos) << log;
}

// A resolv.conf that a tunnel of ours left behind when it died comes back at the next start;
// one whose tunnel interface still exists is left alone.
TEST_F(ServiceProcess, ResolvConfLeftByADeadTunnelIsRestoredAtStart) {
  struct Case {
    std::string ifname;
    bool restored;
  };
  for (const auto& c : std::vector<Case>{{"ZRgone0", true}, {"lo", false}}) {
    const std::string written = "# Written by Ostrell for the tunnel interface " + c.ifname +
                                ";\nnameserver 10.77.0.1\n#ostrell-previous nameserver 192.0.2.53\n"
                                "#ostrell-previous search lab\n";
    std::ofstream(resolv_) << written;
    ASSERT_NO_FATAL_FAILURE(startService());
    std::ifstream in(resolv_);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), c.restored ? "nameserver 192.0.2.53\nsearch lab\n" : written) << c.ifname;
    EXPECT_EQ(serviceLog().find("restored: the tunnel interface " + c.ifname + " that set it is gone") !=
                  std::string::npos,
              c.restored)
        << serviceLog();
    ::kill(proc_->pid(), SIGTERM);
    EXPECT_EQ(proc_->waitExit(30s), 0);
  }
}

// The census of a run in the service counts the requester's own processes only.
TEST(ServicePeer, ProcessesBelongToTheUserThatConnected) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = platform::linuxos::socketConn(fds[0]);
  auto peer = platform::linuxos::unixPeerIdentity("nogroup")(*conn);
  ::close(fds[1]);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->user, std::to_string(::getuid()));
  EXPECT_EQ(peer->allowed, ::getuid() == 0);
  ASSERT_TRUE(peer->ownsProcess);
  EXPECT_TRUE(peer->ownsProcess(static_cast<std::uint32_t>(::getpid())));
  testsupport::ChildProcess other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  // setpriv has changed its uid once it runs sleep; /proc tells when.
  for (int i = 0; i < 100; ++i) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(other.pid())).c_str(), &st) == 0 && st.st_uid == 65534) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(peer->ownsProcess(static_cast<std::uint32_t>(other.pid()))) << "another user's process";
}

}  // namespace
