// src/app/local_proxy.cpp
// The product's local proxy for the proxy-mode runtime: proxy::Server on a pool of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/diagnostics.h"
#include "app/proxy_runtime.h"
#include "proxy/policy.h"
#include "proxy/server.h"
#include "proxy/stack_tunnel.h"

namespace app {
namespace {

class ServerProxy : public LocalProxy {
 public:
  ServerProxy(std::unique_ptr<boost::asio::thread_pool> pool, proxy::ServerPtr server)
      : pool_(std::move(pool)), server_(std::move(server)) {}
  ~ServerProxy() override { (void)Close(); }

  std::string Addr() const override { return server_->Addr(); }
  int Port() const override { return server_->Port(); }
  client::ProxyDetach Attach(userstack::Stack& stack, const client::ProxyRoutingLists& lists) override {
    auto policy = proxy::NewPolicy(lists.directDomains, lists.proxiedDomains, lists.directAddresses);
    return server_->Attach(proxy::stackTunnel(stack), std::move(policy));
  }
  common::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return result_;
    closed_ = true;
    result_ = server_->Close();
    pool_->join();
    return result_;
  }

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
  proxy::ServerPtr server_;
  std::mutex mu_;
  bool closed_ = false;
  common::Status result_;
};

}  // namespace

common::Result<std::shared_ptr<LocalProxy>> listenLocalProxy(int preferredPort) {
  auto pool = std::make_unique<boost::asio::thread_pool>(2);
  proxy::Config cfg;
  cfg.PreferredPort = preferredPort;
  cfg.Logf = [](std::string_view line) { appendLocalDiagnosticLine(line); };
  auto listened =
      boost::asio::co_spawn(*pool, proxy::ListenContext(proxy::Context::background(), cfg), boost::asio::use_future)
          .get();
  if (!listened) {
    pool->join();
    return std::move(listened).error();
  }
  return std::shared_ptr<LocalProxy>(std::make_shared<ServerProxy>(std::move(pool), std::move(*listened)));
}

}  // namespace app
