/*
 * Drives the client end of the link, namely RunRemote, Ping and StartService, against a scripted
 * peer on a real Unix socket. A test supplies the service's answers as raw JSON lines, then checks
 * the returned status, the callbacks that fired and the requests the peer recorded. Where order
 * matters, promises hold one side back until the other has got far enough. Starting a service goes
 * through a fake manager, and the refusal of an unprivileged listener uses a forked child that
 * gives up its rights, which requires running as root.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "common/text.h"
#include "platform/linux/unix_pipe.h"
#include "scripted_service.h"
#include "svcipc/remote.h"
#include "zr/session_cipher.h"

namespace {

using svctest::ScriptedService;
using svctest::TempDir;
using svctest::writeLine;

std::string sock(const TempDir& d) { return (d.path() / "ostrell.sock").string(); }

// Turns success into an empty string, so a table can hold the expected outcome as one text.
std::string errorText(const common::Status& st) { return st.ok() ? "" : st.error().message(); }

// The run's stream as the service sends it, and what RunRemote makes of it.
TEST(RunRemote, EndsOfTheStream) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
    // Null when the case expects no particular error kind. Otherwise it points at the kind that
    // the status must match besides its text.
    const common::ErrorKind* kind;
    const char* why;
  };
  // A done line decides the result: its error text is passed on, and its flags select the error
  // kind. A stream that closes without done is a failure, even after valid events. The last case
  // puts an unknown kind and a broken line before a good event, and the run must still succeed.
  const std::vector<Case> cases{
      {{R"({"kind":"done"})"}, "", nullptr, "success"},
      {{R"({"kind":"done","error":"x"})"}, "x", nullptr, "failure in the service"},
      {{R"({"kind":"done","error":"x","key_session_ended":true})"}, "x", &zr::ErrKeySessionExhausted, "planned key change"},
      {{R"({"kind":"done","preempted":true})"}, "туннель ostrell занят подключением из другого окна", &svcipc::ErrTunnelBusy,
       "preempted"},
      {{R"({"kind":"done","canceled":true})"}, "context canceled", &common::ErrCanceled, "canceled by the service"},
      {{R"({"kind":"event","text":"a"})"}, "служба ostrell закрыла соединение", nullptr, "closed without done"},
      {{R"({"kind":"weird"})", "not json", R"({"kind":"event","text":"b"})", R"({"kind":"done"})"}, "", nullptr,
       "unknown kinds and bad lines skipped"},
  };
  for (const auto& c : cases) {
    // Each case has its own directory and service, so the request count below starts from zero.
    TempDir dir;
    ScriptedService svc(sock(dir), [&](svcipc::Conn& conn, const svcipc::Request&) {
      for (const auto& l : c.lines) writeLine(conn, l);
    });
    std::vector<std::string> events;
    client::Options o;
    o.ConnectionString = "vpn://h:1/t";
    o.Event = [&](std::string_view l) { events.emplace_back(l); };
    const auto st = svcipc::RunRemote({}, platform::linuxos::unixPipeDialer(sock(dir)), "", o);
    EXPECT_EQ(errorText(st), c.want) << c.why;
    if (c.kind != nullptr) {
      EXPECT_TRUE(!st.ok() && common::Is(st.error(), *c.kind)) << c.why;
    }
    // An ordinary failure must not look like a planned key change. Both cases with the error "x"
    // have the same text, and only key_session_ended tells them apart.
    if (c.kind == nullptr && !st.ok()) {
      EXPECT_FALSE(common::Is(st.error(), zr::ErrKeySessionExhausted)) << c.why;
    }
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Op, "run");
    EXPECT_EQ(reqs[0].RunID.size(), 24u);
    EXPECT_EQ(reqs[0].HoldID, "") << "no hold_id without a hold";
    ASSERT_TRUE(reqs[0].Options.has_value());
    EXPECT_EQ(reqs[0].Options->ConnectionString, "vpn://h:1/t");
    // Event "b" follows the two skipped lines, so its arrival proves that reading went on past
    // them.
    if (std::string(c.why) == "unknown kinds and bad lines skipped") {
      EXPECT_EQ(events, std::vector<std::string>{"b"});
    }
  }
}

TEST(RunRemote, MessageLineLimit) {
  // An event line of exactly the limit is read; one byte more ends the run.
  const std::string head = R"({"kind":"event","text":")", tail = R"("})";
  // The filler is the limit minus the JSON around it, which makes the whole line exactly kMaxLine
  // bytes. The line feed added by writeLine does not count.
  const std::string exact = head + std::string(svcipc::kMaxLine - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), svcipc::kMaxLine);
  for (const bool over : {false, true}) {
    TempDir dir;
    const std::string line = over ? head + std::string(svcipc::kMaxLine + 1 - head.size() - tail.size(), 'a') + tail : exact;
    // The done line follows in both cases. With the oversized line the run must end in an error
    // before reaching it, and the event must not be delivered.
    ScriptedService svc(sock(dir), [&](svcipc::Conn& conn, const svcipc::Request&) {
      writeLine(conn, line);
      writeLine(conn, R"({"kind":"done"})");
    });
    // Stays 0 if the callback does not fire, which is the expected outcome for the oversized line.
    std::size_t got = 0;
    client::Options o;
    o.Event = [&](std::string_view l) { got = l.size(); };
    const auto st = svcipc::RunRemote({}, platform::linuxos::unixPipeDialer(sock(dir)), "h", o);
    if (over) {
      EXPECT_EQ(errorText(st), "служба ostrell: line too long");
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_TRUE(st.ok()) << errorText(st);
      EXPECT_EQ(got, svcipc::kMaxLine - head.size() - tail.size());
    }
  }
}

TEST(RunRemote, StatsAndProfileReachTheCallbacks) {
  TempDir dir;
  ScriptedService svc(sock(dir), [&](svcipc::Conn& conn, const svcipc::Request&) {
    // Only two of the stats fields are sent; the decoder has to accept a partial report.
    writeLine(conn, R"({"kind":"stats","stats":{"UploadedBytes":7,"StartedAt":"2024-01-02T03:04:05.5Z"}})");
    writeLine(conn, R"({"kind":"stats"})");
    writeLine(conn, R"({"kind":"profile","profile":{"Username":"u","Nodes":[{"id":"n1"}]}})");
    writeLine(conn, R"({"kind":"done"})");
  });
  std::vector<client::Stats> stats;
  std::vector<zr::Profile> profiles;
  client::Options o;
  o.Stats = [&](const client::Stats& s) { stats.push_back(s); };
  o.Profile = [&](const zr::Profile& p) { profiles.push_back(p); };
  ASSERT_TRUE(svcipc::RunRemote({}, platform::linuxos::unixPipeDialer(sock(dir)), "", o).ok());
  ASSERT_EQ(stats.size(), 1u) << "a stats message without a report is not delivered";
  EXPECT_EQ(stats[0].UploadedBytes, 7u);
  // Formatting the time again shows that the half second survived decoding.
  EXPECT_EQ(common::formatRFC3339Nano(stats[0].StartedAt), "2024-01-02T03:04:05.5Z");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].Username, "u");
}

TEST(RunRemote, CancelGoesOnItsOwnConnectionWithTheRunID) {
  TempDir dir;
  std::promise<void> canceled;
  auto canceledF = canceled.get_future().share();
  // The handler runs on one thread per connection. The run's handler can therefore wait for the
  // cancel, which arrives on a second connection and releases it.
  ScriptedService svc(sock(dir), [&](svcipc::Conn& conn, const svcipc::Request& r) {
    if (r.Op == "run") {
      writeLine(conn, R"({"kind":"event","text":"Connected: udp=1"})");
      canceledF.wait();
      writeLine(conn, R"({"kind":"done","canceled":true})");
    } else if (r.Op == "cancel") {
      writeLine(conn, R"({"kind":"ok"})");
      canceled.set_value();
    }
  });
  std::stop_source stop;
  std::promise<void> connected;
  client::Options o;
  // A promise can be set only once, so this callback relies on the script sending exactly one
  // event.
  o.Event = [&](std::string_view) { connected.set_value(); };
  auto run = std::async(std::launch::async,
                        [&] { return svcipc::RunRemote(stop.get_token(), platform::linuxos::unixPipeDialer(sock(dir)), "", o); });
  // The stop must come after the service has taken the run. If it came earlier, RunRemote could
  // return without sending anything, as the next test shows, and there would be no cancel to
  // check.
  connected.get_future().wait();
  stop.request_stop();
  const auto st = run.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), common::ErrCanceled));
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Op, "cancel");
  // The cancel has to name the run it ends, because its own connection says nothing about which
  // run is meant.
  EXPECT_EQ(reqs[1].RunID, reqs[0].RunID);
}

TEST(RunRemote, EndedContextSendsNothing) {
  TempDir dir;
  ScriptedService svc(sock(dir), [](svcipc::Conn&, const svcipc::Request&) {});
  std::stop_source stop;
  // Stopped before the call, so RunRemote has to notice it before it writes a request.
  stop.request_stop();
  const auto st = svcipc::RunRemote(stop.get_token(), platform::linuxos::unixPipeDialer(sock(dir)), "", {});
  EXPECT_TRUE(!st.ok() && common::Is(st.error(), common::ErrCanceled));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Ping, Answers) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // An ok is success, and another kind is reported with its name and error text. The empty reply
  // stands for a service that accepts and stays silent, so that case lasts the full five seconds
  // of Ping's limit.
  for (const auto& c : std::vector<Case>{
           {R"({"kind":"ok"})", ""},
           {R"({"kind":"done","error":"boom"})", R"(служба ответила "done": boom)"},
           {"", "служба ostrell не ответила за 5s (ping)"},
       }) {
    TempDir dir;
    // Declared before the service so that it outlives the handler waiting on it.
    std::promise<void> release;
    auto releaseF = release.get_future().share();
    ScriptedService svc(sock(dir), [&](svcipc::Conn& conn, const svcipc::Request&) {
      if (c.reply.empty()) {
        releaseF.wait();  // silent until the test is done
      } else {
        writeLine(conn, c.reply);
      }
    });
    EXPECT_EQ(errorText(svcipc::Ping(platform::linuxos::unixPipeDialer(sock(dir)))), c.want);
    // Has to happen before the service is destroyed at the end of the loop body: its destructor
    // joins the handler's thread, which would otherwise wait forever.
    release.set_value();
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svcipc::encodeRequest(svc.requests()[0]), R"({"op":"ping"})");
  }
}

TEST(Dial, NoSocketIsServiceNotRunning) {
  TempDir dir;
  // The directory is empty, so the connection fails at once, and that failure must map to the "not
  // running" kind.
  const auto st = svcipc::Ping(platform::linuxos::unixPipeDialer(sock(dir)));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), svcipc::ErrServiceNotRunning));
  EXPECT_EQ(st.error().message(), "служба ostrell не запущена");
}

// A socket whose listener is not root is refused before anything is written to it.
TEST(Dial, SocketOfAnUnprivilegedUserRefused) {
  TempDir dir;
  // mkdtemp creates the directory for its owner alone. The child needs write access to create the
  // socket there after it has changed its user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = sock(dir);
  // Two pipes from the child: "ready" says that it listens, "report" carries the number of bytes
  // it received.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so it neither returns into the test framework
  // nor runs the destructor that removes the directory.
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminating zero; the zeroed sockaddr_un supplies it. The path has to be
    // shorter than sun_path.
    path.copy(addr.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    const int c = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    // Reads until the client closes the connection, so the total is complete when it is reported.
    for (ssize_t n; (n = ::read(c, buf, sizeof(buf))) > 0;) total += n;
    (void)!::write(report[1], &total, sizeof(total));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r = 0;
  // Blocks until the child listens. If the child exits early, the read returns 0 instead of
  // hanging, because the parent has closed its own copy of the write end.
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "child could not listen";

  const auto st = svcipc::Ping(platform::linuxos::unixPipeDialer(path));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), svcipc::ErrPipeNotSystem));
  EXPECT_EQ(st.error().message(), "служба ostrell: канал создан не системной службой — подключение отклонено");
  // Starts at -1 so that a missing report cannot pass for zero bytes.
  long written = -1;
  EXPECT_EQ(::read(report[0], &written, sizeof(written)), static_cast<ssize_t>(sizeof(written)));
  EXPECT_EQ(written, 0) << "bytes reached the impostor";
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(report[0]);
}

// The service manager is the platform's; this one records what is asked and, on Start,
// brings a scripted service up on the socket.
class RecordingManager : public svcipc::ServiceManager {
 public:
  common::Status connectResult;
  // Fixed by the test: Start does not change it, so Query keeps giving the same answer after a
  // start.
  common::Result<State> state = State::Stopped;
  std::function<void()> onStart;
  int starts = 0;
  common::Status Connect() override { return connectResult; }
  common::Result<State> Query() override { return state; }
  common::Status Start() override {
    ++starts;
    if (onStart) onStart();
    return {};
  }
};

TEST(StartService, StartsAStoppedServiceAndWaitsForItsPipe) {
  TempDir dir;
  std::unique_ptr<ScriptedService> svc;
  std::thread later;
  RecordingManager m;
  // The service comes up on another thread, so Start can return before the socket exists.
  // StartService then has to keep trying the pipe and not give up on the first refusal.
  m.onStart = [&] {
    later = std::thread([&] {
      svc = std::make_unique<ScriptedService>(
          sock(dir), [](svcipc::Conn& conn, const svcipc::Request&) { writeLine(conn, R"({"kind":"ok"})"); });
    });
  };
  const auto st = svcipc::StartService({}, platform::linuxos::unixPipeDialer(sock(dir)), svcipc::kStartWait, m);
  // Joined before anything else, since svc is written by that thread and a joinable std::thread
  // must not be destroyed.
  later.join();
  EXPECT_TRUE(st.ok()) << errorText(st);
  EXPECT_EQ(m.starts, 1);
}

TEST(StartService, Failures) {
  TempDir dir;
  struct Case {
    common::Status connect;
    common::Result<svcipc::ServiceManager::State> state;
    std::string want;
    int starts;
  };
  // The first three fail before a start is tried, hence 0 starts. A stopped service is started
  // once and then waited for in vain. A pending one is already on its way, so it is waited for
  // without a start.
  for (const auto& c : std::vector<Case>{
           {common::Error("no bus"), svcipc::ServiceManager::State::Stopped, "служба ostrell: менеджер служб недоступен: no bus", 0},
           {{}, common::Result<svcipc::ServiceManager::State>(svcipc::ErrServiceNotInstalled), "служба ostrell не установлена", 0},
           {{}, common::Result<svcipc::ServiceManager::State>(common::Error("denied")), "служба ostrell недоступна: denied", 0},
           {{},
            svcipc::ServiceManager::State::Stopped,
            "служба ostrell не запустилась за 1s: перезагрузите компьютер или переустановите приложение",
            1},
           {{}, svcipc::ServiceManager::State::Pending,
            "служба ostrell не запустилась за 1s: перезагрузите компьютер или переустановите приложение", 0},
       }) {
    RecordingManager m;
    m.connectResult = c.connect;
    m.state = c.state;
    // The short limit keeps the two waiting cases to about a second each, and it appears in their
    // text as "1s".
    const auto st = svcipc::StartService({}, platform::linuxos::unixPipeDialer(sock(dir)), std::chrono::seconds(1), m);
    EXPECT_EQ(errorText(st), c.want);
    EXPECT_EQ(m.starts, c.starts) << c.want;
  }
}

}  // namespace
