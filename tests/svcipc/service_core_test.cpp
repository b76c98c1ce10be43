// The service core in this process over real socket pairs: what a run's client that stops
// reading costs everybody else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/linux/unix_pipe.h"
#include "svcipc/service.h"

namespace {

using namespace std::chrono_literals;

// Drives a TunnelService whose run and identify callbacks are lambdas here. A client sends a run
// request over a socket pair and never reads; the first run keeps going until the service requests
// its stop, which sets firstStopped. Only then does a client of another user connect, and its run
// must yield one event and a done line. The callbacks and the test body share runs, firstStopped
// and users, all guarded by mu.
constexpr const char* kRun = R"({"op":"run","run_id":"%s","options":{"connection_string":"vpn://h:1/t"}})"
                             "\n";

// Puts id in place of the %s; no formatting function is involved. The ID goes in without JSON
// escaping, so it must not hold quotes or backslashes. The newline at the end of kRun completes
// the request line.
std::string runLine(const std::string& id) {
  std::string s = kRun;
  return s.replace(s.find("%s"), 2, id);
}

TEST(ServiceCore, ARunsClientThatStopsReadingIsDroppedAndFreesTheTunnel) {
  struct Case {
    const char* why;
    std::size_t eventSize;
    bool endless;  // events until stopped, or one and then quiet
  };
  // Each case must trip its own limit. Events of 1000 bytes pass the 1048576-byte queue limit
  // after about 1049 of them, while a single 600000-byte event stays under it and leaves only the
  // 500 ms write deadline to end the run.
  for (const auto& c : std::vector<Case>{{"its queue overflows", 1000, true},
                                         {"one write blocks past the deadline", 600000, false}}) {
    SCOPED_TRACE(c.why);
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool firstStopped = false;
    std::map<const svcipc::Conn*, std::string> users;
    svcipc::ServiceLimits limits;
    limits.streamQueueLimit = std::size_t{1} << 20;
    limits.writeDeadline = 500ms;
    svcipc::TunnelService svc(svcipc::TunnelService::Config{
        .run =
            [&](std::stop_token stop, client::Options o) -> common::Status {
              int me = 0;
              {
                std::lock_guard lock(mu);
                me = ++runs;
              }
              cv.notify_all();
              if (me > 1) {
                o.Event("second run");
                return {};
              }
              const std::string text(c.eventSize, 'e');
              // The body runs at least once, so the quiet case sends exactly one event.
              do {
                o.Event(text);
              } while (c.endless && !stop.stop_requested());
              std::unique_lock lock(mu);
              std::condition_variable_any wake;
              // The predicate is always false, so only a stop request ends this wait. The quiet
              // run therefore cannot finish by itself and be mistaken for a stopped one.
              wake.wait(lock, stop, [] { return false; });
              firstStopped = true;
              cv.notify_all();
              return common::Error(common::ErrCanceled);
            },
        .identify =
            [&](svcipc::Conn& conn) -> common::Result<svcipc::Peer> {
              std::lock_guard lock(mu);
              return svcipc::Peer{.user = users[&conn], .allowed = true};
            },
        .trust = {},
        .limits = limits,
    });

    int deaf[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, deaf), 0);
    auto deafConn = platform::linuxos::socketConn(deaf[0]);
    {
      // The user must be entered before Accept, because identify looks the connection up by its
      // address and an unknown one would get an empty user name.
      std::lock_guard lock(mu);
      users[deafConn.get()] = "1000";
    }
    svc.Accept(deafConn);
    const std::string first = runLine("first");
    ASSERT_EQ(::write(deaf[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return firstStopped; })) << "the deaf client's run was not stopped";
    }

    // Another user's run now has the tunnel and its answer.
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    auto otherConn = platform::linuxos::socketConn(other[0]);
    {
      std::lock_guard lock(mu);
      users[otherConn.get()] = "1001";
    }
    svc.Accept(otherConn);
    auto mine = platform::linuxos::socketConn(other[1]);
    ASSERT_TRUE(mine->Write(runLine("second")).ok());
    svcipc::LineReader r(*mine, 4096);
    std::vector<std::string> got;
    // Reads until readLine fails, so the comparison below also proves that nothing follows the
    // done line. deaf[1] is still open and unread meanwhile.
    for (auto line = r.readLine(); line; line = r.readLine()) got.push_back(*line);
    EXPECT_EQ(got, (std::vector<std::string>{R"({"kind":"event","text":"second run"})", R"({"kind":"done"})"}));
    ::close(deaf[1]);
    svc.Shutdown();
  }
}

}  // namespace
