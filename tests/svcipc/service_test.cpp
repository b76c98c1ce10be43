// The real ostrell-service process, driven through the client side of the link.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/linux/unix_pipe.h"
#include "scripted_service.h"
#include "support/test_support.h"
#include "svcipc/remote.h"

namespace {

using svctest::TempDir;

// The profile port (8603) of a reserved loopback address, taking connections into its
// backlog and never answering: a run against it stays in its first exchange until stopped.
class SilentPort {
 public:
  SilentPort() {
    // Tries the addresses in turn and keeps the first whose port is free. If none is, fd_ stays -1
    // and ok() tells the test.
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
  // The key names port 443, while the socket listens on 8603 of the same host. The tests depend on
  // the run turning to that port first.
  std::string key() const { return "vpn://" + host_ + ":443/tok-silent"; }

 private:
  int fd_ = -1;
  std::string host_;
};

// Gives each test its own service process and socket, so a run left over from one test cannot
// disturb the next.
class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "ostrell.sock").string();
    proc_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{OSTRELL_SERVICE_BIN, "--socket", path_});
    // The service prints this line with its socket path. Waiting for it means the tests can dial
    // at once without retrying.
    ASSERT_EQ(proc_->waitForLine("LISTENING "), path_);
    dial_ = platform::linuxos::unixPipeDialer(path_);
  }
  void TearDown() override {
    // A process that has already ended is not signalled. Otherwise SIGTERM must lead to exit code
    // 0 within 30 seconds.
    if (proc_ && proc_->running()) {
      ::kill(proc_->pid(), SIGTERM);
      EXPECT_EQ(proc_->waitExit(std::chrono::seconds(30)), 0) << "clean exit on SIGTERM";
    }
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
  void start(Background& b, const std::string& key) {
    client::Options o;
    o.ConnectionString = key;
    o.Event = [&b](std::string_view) {
      // Setting a promise twice throws, and a run may report many events, so only the first one
      // counts.
      if (!b.sawEvent) {
        b.sawEvent = true;
        b.firstEvent.set_value();
      }
    };
    // The options are copied into the task because o is gone when start returns, while b is
    // captured by reference.
    b.result = std::async(std::launch::async, [this, &b, o] { return svcipc::RunRemote(b.stop.get_token(), dial_, "", o); });
  }

  // Sends one raw line and returns the reply line (or the read error's text).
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

  TempDir dir_;
  std::string path_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
  svcipc::Dialer dial_;
};

TEST_F(ServiceProcess, PingAndAFailingRun) {
  ASSERT_TRUE(svcipc::Ping(dial_).ok());
  // Supplies a port that refuses connections, so the run fails quickly and its error must contain
  // "refused".
  const testsupport::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  std::vector<std::string> events;
  client::Options o;
  o.ConnectionString = "vpn://127.0.0.1:" + std::to_string(closed.port()) + "/tok-refused";
  o.Event = [&](std::string_view l) { events.emplace_back(l); };
  const auto st = svcipc::RunRemote({}, dial_, "", o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("refused"), std::string::npos) << st.error().message();
  EXPECT_FALSE(events.empty()) << "the run's log lines come back as events";
}

TEST_F(ServiceProcess, CancelStopsTheRun) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  Background b;
  start(b, silent.key());
  // The first event shows that the service has taken up the run, so the stop reaches a run in
  // progress.
  b.firstEvent.get_future().wait();
  b.stop.request_stop();
  const auto st = b.result.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), common::ErrCanceled)) << st.error().message();
  // Cancelling ends the run but not the process, which must still answer a ping.
  EXPECT_TRUE(svcipc::Ping(dial_).ok()) << "still serving";
}

TEST_F(ServiceProcess, SecondClientPreemptsTheFirst) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  const std::string key = silent.key();
  Background first, second;
  start(first, key);
  // The first run has to hold the tunnel before the second asks for it; otherwise the two could
  // swap roles.
  first.firstEvent.get_future().wait();
  start(second, key);
  // The test does not stop the first run, so its end can only come from the second client. It must
  // be reported as busy and not as canceled.
  const auto st = first.result.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), svcipc::ErrTunnelBusy)) << st.error().message();
  // The second run must be under way in its turn. Stopping it then gives ErrCanceled, which shows
  // that it was not ended by the change of owner.
  second.firstEvent.get_future().wait();
  second.stop.request_stop();
  EXPECT_TRUE(common::Is(second.result.get().error(), common::ErrCanceled));
}

TEST_F(ServiceProcess, BadRequestsAnsweredWhileAnotherClientIsServed) {
  SilentPort silent;
  ASSERT_TRUE(silent.ok());
  Background b;
  start(b, silent.key());
  b.firstEvent.get_future().wait();

  struct Case {
    std::string bytes;
    std::string wantPrefix;
  };
  // Each line goes over its own connection while the run continues. The first prefix stops before
  // the parser's own words. The run with the mode "odd" is refused on its options and must not
  // push out the current run. The line one byte over the limit is answered too, and a ping ending
  // in "\r\n" counts as valid.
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
  // A wait of zero seconds only asks for the state: timeout means that the run has not finished.
  EXPECT_EQ(b.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run was left alone";
  b.stop.request_stop();
  EXPECT_TRUE(common::Is(b.result.get().error(), common::ErrCanceled));
}

}  // namespace
