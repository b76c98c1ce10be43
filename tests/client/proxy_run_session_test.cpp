// The proxy-mode run against the simulator: what the local proxy is handed, and the stop
// order (the proxy lets go of the stack before the session closes).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/proxy_run.h"
#include "support/test_support.h"
#include "testnode/accounts.h"
#include "userstack/stack.h"
#include "zr/server_clock.h"

namespace {

// The run's own opener, noting the session it opened for the test to look at. Only weakly:
// the session must go with the run's I/O threads.
client::Task<common::Result<client::RunSession>> openKeeping(std::weak_ptr<zr::Session>* kept, std::stop_token ctx,
                                                             bool v6, client::AdapterHold* hold, client::EventFunc ev,
                                                             client::Options op) {
  auto r = co_await client::openRunSession(ctx, v6, hold, ev, op);
  if (r) *kept = r->session;
  co_return r;
}

class ProxyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zr::setClockSources({});
    auto parsed = testnode::Accounts::parse(R"({"accounts":[
      {"token":"tok-proxy","profile":{"username":"p","service_name":"S"},
       "open":{"routing":{"version":1,"dns_servers":["10.8.0.53","2001:db8::53","resolver"],
               "direct_domains":["a.test"],"proxy_domains":["p.test"],"direct_ips":["192.0.2.0/24"],
               "rules":[{"domain":["r.test"],"ip":["198.51.100.7"],"outboundTag":"direct"}]}}}]})");
    ASSERT_TRUE(parsed) << parsed.error().message();
    testnode::ControlServer::Options o;
    o.accounts = *parsed;
    control_ = testsupport::startLoopbackControl(o, false, true);
    ASSERT_TRUE(control_.server) << control_.error;
  }
  void TearDown() override { testsupport::stopLoopbackControl(control_); }

  client::Options options() {
    client::Options o;
    o.ConnectionString = "vpn://" + control_.host + ":999/tok-proxy";
    o.DeviceID = "linux-0042";
    o.ClientVersion = "0.9.19 (919)";
    o.TransportPreference = "udp";
    o.UseServerRouting = o.ClientDirectCoreEnabled = o.ClientDirectTCPEnabled = true;
    o.Event = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    };
    return o;
  }
  bool waitLine(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  bool logged(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  testsupport::LoopbackControl control_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(ProxyRunTest, TheProxyGetsTheStackAndListsAndLetsGoBeforeTheSessionCloses) {
  for (const bool rules : {true, false}) {
    SCOPED_TRACE(rules ? "provider rules on" : "a switch off");
    lines_.clear();
    auto o = options();
    o.ClientDirectTCPEnabled = rules;
    std::weak_ptr<zr::Session> session;
    client::SessionOpener opener = [&session](std::stop_token ctx, bool v6, client::AdapterHold* hold,
                                              client::EventFunc ev, client::Options op) {
      return openKeeping(&session, ctx, v6, hold, std::move(ev), std::move(op));
    };
    client::ProxyRoutingLists handed;
    std::vector<std::string> dns;
    int detaches = 0;
    bool openAtDetach = false;
    auto attach = [&](userstack::Stack& stack, const client::ProxyRoutingLists& lists) -> client::ProxyDetach {
      handed = lists;
      for (const auto& a : stack.DNSServers()) dns.push_back(a.to_string());
      return [&] {
        ++detaches;
        const auto s = session.lock();
        openAtDetach = s && !s->closed();
      };
    };
    std::stop_source stop;
    auto run = std::async(std::launch::async,
                          [&] { return client::runProxyWithOpenSession(stop.get_token(), attach, opener, o); });
    ASSERT_TRUE(waitLine("Connected: adapter=proxy ip=")) << "the run did not connect";
    stop.request_stop();
    const auto st = run.get();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(logged("Disconnecting..."));
    EXPECT_EQ(detaches, 1);
    EXPECT_TRUE(openAtDetach) << "the session closed before the proxy let go of the stack";
    EXPECT_TRUE(session.expired()) << "the session outlived its run";
    EXPECT_EQ(dns, std::vector<std::string>{"10.8.0.53"});
    EXPECT_FALSE(logged("quic datagrams:")) << "no QUIC report for a session without datagrams";
    if (rules) {
      EXPECT_EQ(handed.directDomains, (std::vector<std::string>{"a.test", "r.test"}));
      EXPECT_EQ(handed.proxiedDomains, std::vector<std::string>{"p.test"});
      EXPECT_EQ(handed.directAddresses, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7"}));
    } else {
      EXPECT_TRUE(handed.directDomains.empty() && handed.proxiedDomains.empty() && handed.directAddresses.empty());
      EXPECT_TRUE(logged("Правила провайдера выключены: прямой выход не применяется (доменов 2, адресов 2)"));
    }
  }
}

TEST_F(ProxyRunTest, RefusedBeforeAnythingStarts) {
  std::stop_source stop;
  auto o = options();
  EXPECT_EQ(client::RunProxy(stop.get_token(), nullptr, o).error().message(),
            "proxy mode: no local proxy to attach the tunnel to");
  o.ConnectionString.clear();
  EXPECT_EQ(client::RunProxy(stop.get_token(), [](userstack::Stack&, const client::ProxyRoutingLists&) {
              return client::ProxyDetach{};
            }, o).error().message(),
            "missing connection string");
}

}  // namespace
