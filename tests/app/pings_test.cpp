// Reachability probes against listeners of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app_fixture.h"
#include "common/json.h"

namespace {

using apptest::TempHome;

// Sockets the kernel lists in /proc/net/tcp{,6} with the given state whose local (or remote)
// address is address:port. For a listening socket the receive-queue column is its accept
// queue: the handshakes completed and not yet accepted.
struct KernelSocket {
  int state = 0;
  unsigned rxQueue = 0;
};
constexpr int kSynSent = 0x02;
constexpr int kListen = 0x0A;

std::string procAddress(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  unsigned char bytes[16] = {};
  ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes);
  std::string out;
  char word[16];
  for (int i = 0; i < (v6 ? 16 : 4); i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes + i, 4);  // the kernel prints each 32-bit word in host order
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  return out + word;
}

std::vector<KernelSocket> kernelSockets(const std::string& address, std::uint16_t port, bool remote) {
  const bool v6 = address.find(':') != std::string::npos;
  const std::string want = procAddress(address, port);
  std::vector<KernelSocket> out;
  std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st, queues;
    f >> sl >> local >> rem >> st >> queues;
    if ((remote ? rem : local) != want) continue;
    KernelSocket k;
    k.state = std::stoi(st, nullptr, 16);
    k.rxQueue = static_cast<unsigned>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    out.push_back(k);
  }
  return out;
}

// A TCP listener that never accepts: the kernel completes the handshakes and its accept
// queue counts them. stalled: the queue is full from the start (backlog 0 and one
// connection of the test's own), so the kernel drops new SYNs and probes hang in SYN-SENT.
class QueueListener {
 public:
  QueueListener(std::string address, std::uint16_t port, bool stalled = false) : address_(std::move(address)) {
    const bool v6 = address_.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, stalled ? 0 : 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (!ok_) return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (stalled) {
      filler_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
  }
  ~QueueListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Handshakes completed so far (the filler's included).
  unsigned queued() const {
    for (const auto& k : kernelSockets(address_, port_, false)) {
      if (k.state == kListen) return k.rxQueue;
    }
    return 0;
  }
  // Connections of others still waiting for this listener's answer.
  std::size_t synSent() const {
    std::size_t n = 0;
    for (const auto& k : kernelSockets(address_, port_, true)) n += k.state == kSynSent;
    return n;
  }

 private:
  std::string address_;
  int fd_ = -1;
  int filler_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Polls cond (a kernel state, not a time) until it holds or a generous limit passes.
template <typename F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

profiledb::Node node(std::string id, std::string host, std::int64_t port) {
  profiledb::Node n;
  n.ID = std::move(id);
  n.Host = std::move(host);
  n.ControlPort = port;
  return n;
}

TEST(Pings, NodesEveryPort) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: listeners on port 443";
  TempHome home;
  QueueListener only443("127.0.0.31", 443);
  QueueListener both443("127.0.0.32", 443);
  QueueListener bothOwn("127.0.0.32", 0);
  QueueListener v6("::1", 0);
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

  // Every probe has ended, so every handshake it made is in an accept queue (the last ACK
  // may still be on its way) and none is still being attempted.
  struct Want { const char* name; const QueueListener& l; };
  for (const auto& w : {Want{"n443 on 443: probed once", only443}, Want{"n-both on 443", both443},
                        Want{"n-both on its port", bothOwn}, Want{"n-v6", v6}}) {
    EXPECT_TRUE(eventually([&] { return w.l.queued() >= 1; })) << w.name;
    EXPECT_EQ(w.l.synSent(), 0u) << w.name;
    EXPECT_EQ(w.l.queued(), 1u) << w.name;
  }

  auto unknown = h.call("PingNodes", R"("no-such-profile")");
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(boost::json::serialize(unknown.value), "{}");
}

TEST(Pings, NodesAreProbedInParallel) {
  TempHome home;
  // Listeners that answer no SYN: each probe hangs until its timeout. Seeing every probe in
  // flight at once proves they do not wait for one another.
  std::vector<std::unique_ptr<QueueListener>> stalled;
  profiledb::ProfileInfo info;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<QueueListener>("127.0.0.36", 0, true));
    ASSERT_TRUE(stalled.back()->ok());
    info.Nodes.push_back(node("s" + std::to_string(i), "127.0.0.36", stalled.back()->port()));
  }
  auto db = std::make_unique<profiledb::DB>();
  auto saved = db->SaveProfileResult("127.0.0.1:999", "tok", info);
  apptest::AppHarness h({}, std::move(db));

  std::thread caller([&] {
    auto r = h.call("PingNodes", common::jsonQuote(saved.profile.ID));
    EXPECT_TRUE(r.ok) << r.raw;
  });
  const bool together = eventually([&] {
    return std::all_of(stalled.begin(), stalled.end(), [](const auto& l) { return l->synSent() >= 1; });
  });
  caller.join();
  EXPECT_TRUE(together) << "every node's probe in flight at the same moment";
}

TEST(Pings, Server) {
  TempHome home;
  QueueListener l("127.0.0.34", 0);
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
