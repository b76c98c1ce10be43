// Reachability probes against listeners of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app_fixture.h"
#include "common/json.h"

namespace {

using apptest::TempHome;

// A TCP listener that counts the connections it accepts.
class CountingListener {
 public:
  CountingListener(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 64) == 0;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

profiledb::Node node(std::string id, std::string host, std::int64_t port) {
  profiledb::Node n;
  n.ID = std::move(id);
  n.Host = std::move(host);
  n.ControlPort = port;
  return n;
}

TEST(Pings, NodesEveryPortInParallel) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: listeners on port 443";
  TempHome home;
  CountingListener only443("127.0.0.31", 443);
  CountingListener both443("127.0.0.32", 443);
  CountingListener bothOwn("127.0.0.32", 0);
  CountingListener v6("::1", 0);
  ASSERT_TRUE(only443.ok() && both443.ok() && bothOwn.ok() && v6.ok());

  profiledb::ProfileInfo info;
  info.Nodes = {
      node("n443", "127.0.0.31", 443),            // probed once
      node(" n-both ", "127.0.0.32", bothOwn.port()),  // its port and 443
      node("n-down", "127.0.0.33", 9),            // nothing listens
      node("n-v6", "::1", v6.port()),
  };
  auto db = std::make_unique<profiledb::DB>();
  auto saved = db->SaveProfileResult("127.0.0.1:999", "tok", info);
  apptest::AppHarness h({}, std::move(db));

  auto r = h.call("PingNodes", common::jsonQuote(saved.profile.ID));
  ASSERT_TRUE(r.ok) << r.raw;
  const auto& m = r.value.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"n-both", "n-down", "n-v6", "n443"}));
  for (const char* up : {"n443", "n-both", "n-v6"}) {
    EXPECT_TRUE(m.at(up).at("ok").as_bool()) << up;
    EXPECT_GE(m.at(up).at("ms").as_int64(), 0) << up;
  }
  EXPECT_EQ(boost::json::serialize(m.at("n-down")), R"({"ok":false,"ms":0})");
  EXPECT_EQ(r.raw.find(R"("n-down":{"ok":false,"ms":0})") != std::string::npos, true) << "key order ok, ms";

  // Every connect was made before PingNodes returned; the accept loops drain the backlogs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until &&
         (only443.accepted() < 1 || both443.accepted() < 1 || bothOwn.accepted() < 1 || v6.accepted() < 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a second connect would show now
  EXPECT_EQ(only443.accepted(), 1) << "a node on 443 is probed once";
  EXPECT_EQ(both443.accepted(), 1);
  EXPECT_EQ(bothOwn.accepted(), 1);
  EXPECT_EQ(v6.accepted(), 1);

  auto unknown = h.call("PingNodes", R"("no-such-profile")");
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(boost::json::serialize(unknown.value), "{}");
}

TEST(Pings, Server) {
  TempHome home;
  CountingListener l("127.0.0.34", 0);
  ASSERT_TRUE(l.ok());
  apptest::AppHarness h;
  struct Case { std::string server; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"vpn://127.0.0.34:" + std::to_string(l.port()) + "/", true},
           {" zr://127.0.0.34:" + std::to_string(l.port()), true},
           {"127.0.0.35", false},  // port 999, nothing there
           {"", false},
           {"127.0.0.34:notaport", false},
       }) {
    auto r = h.call("PingServer", common::jsonQuote(c.server));
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value.at("ok").as_bool(), c.ok) << c.server;
    if (!c.ok) {
      EXPECT_EQ(r.value.at("ms").as_int64(), 0) << c.server;
    }
  }
}

}  // namespace
