// The service link over real named pipes: the service core behind NamedPipeListener, the
// client's RunRemote through namedPipeDialer, and the owner check against a pipe server of
// the wrong account.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/named_pipe.h"
#include "platform/windows/win_util.h"
#include "svcipc/protocol.h"
#include "svcipc/remote.h"
#include "svcipc/service.h"
#include "windows_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace win = platform::windows;
using wintest::selfSID;

// The process id and a counter keep each pipe name unique, so neither parallel runs nor earlier
// tests in this process can answer on it.
std::wstring uniquePipe(const wchar_t* what) {
  static std::atomic<int> n{0};
  return std::wstring(L"\\\\.\\pipe\\ostrell-test-") + what + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++n);
}

// The service core behind a listener of its own, with a runner the test scripts.
class PipeService {
 public:
  // The listener is open before the serving thread starts, so a client may dial as soon as the
  // constructor returns. A failed Listen() throws while there is no thread yet to join.
  explicit PipeService(svcipc::TunnelService::Runner run)
      : name_(uniquePipe(L"svc")),
        svc_(svcipc::TunnelService::Config{
            .run = std::move(run),
            .log = [](std::string_view) {},
            .identify = win::namedPipePeerIdentity(),
            .trust = {},
        }) {
    auto l = win::NamedPipeListener::Listen(name_);
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    serving_ = std::thread([this] {
      served_ = svcipc::ServeConnections(svc_, [this] { return listener_->Accept(); }, [](std::string_view) {});
    });
  }
  ~PipeService() { stop(); }
  // May be called again, as the destructor does after a test's own call: the second time there is
  // nothing to join. Closing the listener ends the accept loop, the join waits for it, and only
  // then is the service shut down.
  void stop() {
    if (!serving_.joinable()) return;
    listener_->Close();
    serving_.join();
    svc_.Shutdown();
  }
  // Names the test's own account as the expected owner of the pipe. The dialer's default expects
  // the system account and would refuse this server.
  svcipc::Dialer dialer() const { return win::namedPipeDialer(name_, selfSID()); }
  const std::wstring& name() const { return name_; }
  // Read it only after stop(): the serving thread writes the value as it ends, and the join is
  // what makes it visible.
  const common::Status& served() const { return served_; }

 private:
  std::wstring name_;
  svcipc::TunnelService svc_;
  std::unique_ptr<win::NamedPipeListener> listener_;
  std::thread serving_;
  common::Status served_;
};

client::Options runOptions() {
  client::Options o;
  o.ConnectionString = "vpn://127.0.0.1:999/token-1";
  return o;
}

TEST(NamedPipeLink, ARunStreamsEventsStatsAndDone) {
  // The runner reports one event and one set of statistics, then fails. The client must receive
  // all three over the pipe, the error with its text intact.
  PipeService svc([](std::stop_token, client::Options o) -> common::Status {
    o.Event("Connected: udp");
    client::Stats s;
    s.UploadedBytes = 1234;
    s.DownloadedBytes = 5678;
    if (o.Stats) o.Stats(s);
    return common::Error("node refused");
  });
  std::vector<std::string> events;
  std::vector<client::Stats> stats;
  auto o = runOptions();
  o.Event = [&](std::string_view line) { events.emplace_back(line); };
  o.Stats = [&](const client::Stats& s) { stats.push_back(s); };
  std::stop_source ctx;
  auto st = svcipc::RunRemote(ctx.get_token(), svc.dialer(), "", o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "node refused");
  ASSERT_EQ(events, std::vector<std::string>{"Connected: udp"});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].UploadedBytes, 1234u);
  EXPECT_EQ(stats[0].DownloadedBytes, 5678u);
  // A failed run must leave the service able to answer the next client.
  auto ping = svcipc::Ping(svc.dialer());
  EXPECT_TRUE(ping.ok()) << ping.error().message();
  svc.stop();
  EXPECT_TRUE(svc.served().ok()) << "a closed listener ends the loop without an error";
  EXPECT_TRUE(common::Is(svcipc::Ping(svc.dialer()).error(), svcipc::ErrServiceNotRunning)) << "the pipe is gone";
}

// A run that lasts until the service stops it, and says when it started and ended.
struct HeldRuns {
  // Guards started and stopped, which count over all runs and never go back.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int stopped = 0;
  // The returned function keeps a pointer to this object, so HeldRuns has to be declared before
  // the PipeService that uses it and outlive it.
  svcipc::TunnelService::Runner runner() {
    return [this](std::stop_token stop, client::Options o) -> common::Status {
      {
        std::lock_guard lock(mu);
        ++started;
      }
      cv.notify_all();
      o.Event("running");
      std::unique_lock lock(mu);
      std::condition_variable_any wake;
      // The predicate is never true, so only the stop token ends the wait. The mutex is released
      // meanwhile, which lets waitStarted() and further runs take it.
      wake.wait(lock, stop, [] { return false; });
      ++stopped;
      cv.notify_all();
      return common::Error(common::ErrCanceled);
    };
  }
  // Waits for the total number of starts, so successive runs are awaited with 1, 2, 3. Returns
  // false after 30 seconds.
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started >= n; });
  }
};

TEST(NamedPipeLink, CancelStopsTheRunAndPreemptionEndsTheFirstClientsRun) {
  HeldRuns runs;
  PipeService svc(runs.runner());

  std::stop_source user;
  common::Status cancelled;
  std::thread first([&] { cancelled = svcipc::RunRemote(user.get_token(), svc.dialer(), "", runOptions()); });
  // Cancelling earlier could stop the client before the service had begun a run, and the cancel
  // would then prove nothing about the service.
  ASSERT_TRUE(runs.waitStarted(1));
  user.request_stop();
  first.join();
  EXPECT_TRUE(common::Is(cancelled.error(), common::ErrCanceled)) << cancelled.error().message();
  {
    std::lock_guard lock(runs.mu);
    // Read without waiting, so this also requires RunRemote() not to return before the service's
    // run has ended.
    EXPECT_EQ(runs.stopped, 1) << "the cancel reached the service's run";
  }

  std::stop_source a, b;
  common::Status preempted, second;
  std::thread one([&] { preempted = svcipc::RunRemote(a.get_token(), svc.dialer(), "", runOptions()); });
  // The second run must be under way before the next client dials; otherwise it would be open
  // which of the two gets preempted.
  ASSERT_TRUE(runs.waitStarted(2));
  std::thread two([&] { second = svcipc::RunRemote(b.get_token(), svc.dialer(), "", runOptions()); });
  one.join();
  EXPECT_TRUE(common::Is(preempted.error(), svcipc::ErrTunnelBusy)) << preempted.error().message();
  // A third start shows that the newcomer got its own run after pushing out the other. That run
  // lasts until b stops it.
  ASSERT_TRUE(runs.waitStarted(3));
  b.request_stop();
  two.join();
}

TEST(NamedPipeLink, ManyClientsAtOnceAllGetThrough) {
  PipeService svc([](std::stop_token, client::Options) -> common::Status { return {}; });
  // More clients at once than instances wait: the later ones find every instance taken
  // (ERROR_PIPE_BUSY) and wait for the next.
  constexpr int kClients = 48;
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto st = svcipc::Ping(svc.dialer());
      if (st) {
        ++ok;
        return;
      }
      std::lock_guard lock(mu);
      failures.push_back(st.error().message());
    });
  }
  // After the joins no thread touches failures any more, so it is read below without the lock.
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients) << (failures.empty() ? "" : failures.front());
}

// A pipe server of the test's own: what the client sent, if anything.
class RawPipeServer {
 public:
  // Takes the owner and access list as a security descriptor string, creates a single pipe
  // instance with it and serves one client on a thread.
  RawPipeServer(const std::wstring& name, const std::wstring& security) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1, &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    h_.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &sa));
    ::LocalFree(sd);
    reader_ = std::thread([this] {
      // A client may connect between the creation of the pipe and this call. ConnectNamedPipe()
      // then returns false with ERROR_PIPE_CONNECTED, although the connection stands.
      if (!::ConnectNamedPipe(h_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(h_.get(), buf, sizeof(buf), &n, nullptr) && n > 0) received_.append(buf, n);
    });
  }
  // Waits until the client has gone; the bytes it wrote.
  std::string received() {
    // Call this once, before the object is destroyed: the join both ends the thread's life and
    // makes received_ readable here.
    reader_.join();
    return received_;
  }
  bool ok() const { return static_cast<bool>(h_); }

 private:
  win::Handle h_;
  std::thread reader_;
  std::string received_;
};

TEST(NamedPipeLink, APipeServerOfAnotherAccountIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* why;
    std::wstring security;
  };
  // In the descriptors below, O: names the owner and the access list gives everyone full access.
  // The client can thus open the pipe, and the refusal has to come from the identity check rather
  // than from denied access.
  const std::wstring self = win::widen(selfSID());
  for (const auto& c : std::vector<Case>{
           {"owned by the user that made it", L"O:" + self + L"D:(A;;GA;;;WD)"},
           {"claiming the system as its owner (its process tells)", L"O:SYD:(A;;GA;;;WD)"},
       }) {
    SCOPED_TRACE(c.why);
    const auto name = uniquePipe(L"squat");
    RawPipeServer squatter(name, c.security);
    ASSERT_TRUE(squatter.ok());
    // The production check: the server must be the system account, which this process is not.
    auto st = svcipc::Ping(win::namedPipeDialer(name));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(common::Is(st.error(), svcipc::ErrPipeNotSystem)) << st.error().message();
    EXPECT_EQ(st.error().message(), "служба ostrell: канал создан не системной службой — подключение отклонено");
    // Returns once the client has closed its end, so the comparison covers everything it could
    // have sent.
    EXPECT_EQ(squatter.received(), "") << "not a byte of the request reached the squatter";
  }
}

TEST(NamedPipeLink, NoPipeIsServiceNotRunning) {
  auto st = svcipc::Ping(win::namedPipeDialer(uniquePipe(L"none")));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(common::Is(st.error(), svcipc::ErrServiceNotRunning)) << st.error().message();
}

TEST(NamedPipeLink, CloseStopsABlockedReadAndTheLastLineOutlivesTheServersClose) {
  const auto name = uniquePipe(L"close");
  auto listener = win::NamedPipeListener::Listen(name);
  ASSERT_TRUE(listener) << listener.error().message();
  // One client connected: the service's end and the client's.
  const auto connect = [&]() -> std::pair<std::shared_ptr<svcipc::Conn>, std::shared_ptr<svcipc::Conn>> {
    std::shared_ptr<svcipc::Conn> server;
    // Accept() blocks until a client arrives, so it waits on a thread while this one dials. The
    // join comes before server is read.
    std::thread accept([&] {
      if (auto c = (*listener)->Accept()) server = std::move(*c);
    });
    auto client = win::namedPipeDialer(name, selfSID())();
    accept.join();
    if (!client) return {server, nullptr};
    return {server, std::move(*client)};
  };
  auto [server, client] = connect();
  ASSERT_TRUE(server && client);

  // A reader blocked on a quiet pipe returns once its connection is closed.
  std::atomic<bool> returned{false};
  // Starts as a success, so the check for an error passes only if the read really returned one.
  common::Result<std::size_t> read{std::size_t{0}};
  std::thread reader([&] {
    char buf[16];
    read = server->Read(buf);
    returned = true;
  });
  // Gives the read a moment to block; blocked or not yet started, it must return an error.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server->Close().ok());
  // After the join both read and returned can be examined without a race.
  reader.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(read.ok()) << "a read on a closed connection is an error, not data";

  // A second client: the service writes its last line and closes at once.
  auto [second, client2] = connect();
  ASSERT_TRUE(second && client2);
  ASSERT_TRUE(second->Write("{\"kind\":\"done\"}\n").ok());
  // The client has read nothing so far. Closing must not discard the line still in the pipe: the
  // client gets it whole and meets the end of the stream only on the next read.
  ASSERT_TRUE(second->Close().ok());
  svcipc::LineReader lines(*client2, 4096);
  auto line = lines.readLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "{\"kind\":\"done\"}");
  EXPECT_TRUE(common::Is(lines.readLine().error(), common::ErrEOF));
  (void)(*listener)->Close();
}

}  // namespace
