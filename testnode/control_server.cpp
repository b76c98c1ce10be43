// testnode/control_server.cpp
#include "testnode/control_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

#include "testnode/tcp_listener.h"
#include "testnode/ws_listener.h"

namespace testnode {

namespace asio = boost::asio;

// The io_context lives from start() to stop(): destroying it ends the coroutines of open
// connections and closes their sockets, so a stopped server holds no port. It goes before
// the accounts and the journal those coroutines refer to.
struct ControlServer::Impl {
  explicit Impl(Options o) : opts(std::move(o)), journal(opts.log) {}

  Options opts;
  ControlJournal journal;
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<TcpListener> tcp;
  std::unique_ptr<WsListener> ws;
  std::unique_ptr<UdpNode> udp;
  std::vector<std::thread> threads;
  bool started = false;
};

namespace {

// Not a coroutine lambda: binds the server's state to the exchange coroutine.
StreamHandler controlHandler(const Accounts& accounts, ControlJournal& journal, UdpNode* node) {
  return [&accounts, &journal, node](ByteStream& s) { return serveControl(s, accounts, journal, node); };
}

}  // namespace

ControlServer::ControlServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ControlServer::~ControlServer() { stop(); }

common::Status ControlServer::start() {
  auto& s = *impl_;
  if (s.started || s.io) return common::Error("control server already started");
  auto failed = [&s](common::Status st) {
    s.tcp.reset();
    s.ws.reset();
    s.io.reset();
    s.udp.reset();
    return st;
  };
  if (!s.opts.udpListen.empty()) {
    s.udp = std::make_unique<UdpNode>(UdpNode::Options{s.opts.udpListen, s.opts.log, s.opts.forward});
    if (auto st = s.udp->start(); !st) return failed(std::move(st));
  }
  s.io.emplace(1);
  const auto ex = s.io->get_executor();
  if (!s.opts.tcpListen.empty()) {
    auto at = parseListenAddress(s.opts.tcpListen);
    if (!at) return failed(std::move(at).error());
    s.tcp = std::make_unique<TcpListener>(ex, controlHandler(s.opts.accounts, s.journal, s.udp.get()));
    if (auto st = s.tcp->listen(*at); !st) return failed(std::move(st));
  }
  if (!s.opts.wsListen.empty()) {
    auto at = parseListenAddress(s.opts.wsListen);
    if (!at) return failed(std::move(at).error());
    s.ws = std::make_unique<WsListener>(ex);
    if (auto st = s.ws->useCertificate(s.opts.certFile, s.opts.keyFile); !st) return failed(std::move(st));
    s.ws->route(std::string(kControlWSPath), controlHandler(s.opts.accounts, s.journal, s.udp.get()));
    if (auto st = s.ws->listen(*at); !st) return failed(std::move(st));
  }
  if (s.tcp) s.tcp->start();
  if (s.ws) s.ws->start();
  s.work.emplace(s.io->get_executor());
  for (int i = 0; i < std::max(1, s.opts.threads); ++i) {
    s.threads.emplace_back([&io = *s.io] { io.run(); });
  }
  s.started = true;
  return {};
}

void ControlServer::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  s.started = false;
  if (s.tcp) s.tcp->stop();
  if (s.ws) s.ws->stop();
  s.work.reset();
  // Open exchanges (a slow answer, a silent client) are not waited for.
  s.io->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.tcp.reset();
  s.ws.reset();
  s.io.reset();
  if (s.udp) s.udp->stop();
  s.udp.reset();
}

std::uint16_t ControlServer::tcpPort() const { return impl_->tcp ? impl_->tcp->port() : 0; }
std::uint16_t ControlServer::wsPort() const { return impl_->ws ? impl_->ws->port() : 0; }

UdpNode* ControlServer::udpNode() const { return impl_->udp.get(); }

std::vector<ServedRequest> ControlServer::requests() const { return impl_->journal.requests(); }
std::size_t ControlServer::unopenedCount() const { return impl_->journal.unopenedCount(); }

}  // namespace testnode
