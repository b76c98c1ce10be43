// testnode/control_server.cpp
#include "testnode/control_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

#include "testnode/https_control.h"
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
  // Filled in by start() as each node binds. The control handlers hold a reference to it, so a
  // port stored after a handler was made still shows in its answers. The writes need no lock
  // because they happen before the io_context threads start or after they are joined.
  DataNodes nodes;
  std::unique_ptr<DataSessions> sessions;
  std::unique_ptr<UdpNode> udp;
  std::optional<asio::io_context> io;
  // Keeps run() from returning while no connection or timer is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<TcpListener> tcp;
  std::unique_ptr<WsListener> ws;
  std::unique_ptr<StreamNode> streams;
  std::unique_ptr<QuicNode> quic;
  std::vector<std::thread> threads;
  // Set only once start() has succeeded. A start that fails tears itself down and leaves this
  // false.
  bool started = false;

  void teardown();
};

namespace {

// Not a coroutine lambda: binds the server's state to the exchange coroutine.
StreamHandler controlHandler(const Accounts& accounts, ControlJournal& journal, const DataNodes& nodes) {
  // The closure only calls serveControl, so the references travel into that coroutine's frame as
  // arguments. If the lambda were a coroutine itself, its captures would stay in the closure and
  // dangle once that was destroyed during a suspension.
  return [&accounts, &journal, &nodes](ByteStream& s) { return serveControl(s, accounts, journal, nodes); };
}

// The TCP data listener: where asked, or the UDP node's address and port where that is free.
common::Status listenData(StreamNode& streams, const ControlServer::Options& o, const UdpNode* udp) {
  // An address that was asked for gets no fallback: if it cannot be bound, the start fails.
  if (o.dataListen) {
    auto at = parseListenAddress(*o.dataListen);
    if (!at) return std::move(at).error();
    return streams.listen(*at);
  }
  auto at = parseListenAddress(o.udpListen);
  if (!at) return std::move(at).error();
  at->port(udp->port());
  if (streams.listen(*at)) return {};
  at->port(0);
  return streams.listen(*at);
}

}  // namespace

// Carriers first (their threads and connections may still use the sessions and the TUN),
// then the forwarding thread, then the objects: the sessions before the io_context, whose
// channels their lanes hold.
void ControlServer::Impl::teardown() {
  // Every member is checked because start() also calls this after failing halfway.
  if (tcp) tcp->stop();
  if (ws) ws->stop();
  if (streams) streams->stop();
  if (quic) quic->stop();
  // Dropping the guard alone would leave run() waiting on open connections. Stopping the context
  // makes it return with work still pending, so the joins below can finish.
  work.reset();
  if (io) io->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  if (udp) udp->stop();
  if (sessions) sessions->stop();
  tcp.reset();
  ws.reset();
  streams.reset();
  quic.reset();
  udp.reset();
  sessions.reset();
  io.reset();
  // Drops the pointer to the destroyed sessions and the old ports, so a later start() begins from
  // nothing.
  nodes = DataNodes{};
}

ControlServer::ControlServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ControlServer::~ControlServer() { stop(); }

common::Status ControlServer::start() {
  auto& s = *impl_;
  if (s.started || s.io) return common::Error("control server already started");
  auto failed = [&s](common::Status st) {
    s.teardown();
    return st;
  };
  // An unset dataListen follows the UDP node, so udpListen alone gives a TCP listener too. A
  // dataListen of "" turns it off even then.
  const bool tcpData = s.opts.dataListen ? !s.opts.dataListen->empty() : !s.opts.udpListen.empty();
  if (!s.opts.udpListen.empty() || tcpData) {
    s.sessions = std::make_unique<DataSessions>(DataSessions::Options{s.opts.log, s.opts.forward});
    if (auto st = s.sessions->start(); !st) return failed(std::move(st));
    s.nodes.sessions = s.sessions.get();
  } else if (!s.opts.forward.tun.empty()) {
    // Nothing has been built at this point, so there is nothing to tear down.
    return common::Error("forwarding needs a data node");
  }
  if (!s.opts.udpListen.empty()) {
    s.udp = std::make_unique<UdpNode>(*s.sessions, UdpNode::Options{s.opts.udpListen, s.opts.log});
    if (auto st = s.udp->start(); !st) return failed(std::move(st));
    s.nodes.udpPort = s.udp->port();
  }
  const int threads = std::max(1, s.opts.threads);
  s.io.emplace(threads);
  const auto ex = s.io->get_executor();
  // Made even when no TCP data listener is wanted, because the WebSocket data path and the QUIC
  // node use its lane handler.
  if (s.sessions) {
    s.streams = std::make_unique<StreamNode>(
        ex, *s.sessions, StreamNode::Options{s.opts.log, s.opts.certFile, s.opts.keyFile, s.opts.httpsHost});
    if (auto st = s.streams->prepare(); !st) return failed(std::move(st));
    if (tcpData) {
      if (auto st = listenData(*s.streams, s.opts, s.udp.get()); !st) return failed(std::move(st));
      s.nodes.tcpPort = s.streams->port();
    }
  }
  const bool quicData = s.sessions && !s.opts.certFile.empty() && (!s.opts.quicListen || !s.opts.quicListen->empty());
  if (quicData) {
    // The address comes from quicListen, else udpListen, else dataListen. One of them is set,
    // since sessions exist only with a UDP or TCP data address.
    auto at = parseListenAddress(s.opts.quicListen  ? *s.opts.quicListen
                                 : !s.opts.udpListen.empty() ? s.opts.udpListen
                                                              : s.opts.dataListen.value_or(""));
    if (!at) return failed(std::move(at).error());
    // Only the address is borrowed. QUIC runs over UDP, so the UDP node's own port would already
    // be taken.
    if (!s.opts.quicListen) at->port(0);
    s.quic = std::make_unique<QuicNode>(ex, *s.sessions, s.streams->laneHandler(),
                                        QuicNode::Options{s.opts.log, s.opts.certFile, s.opts.keyFile,
                                                          s.opts.quicDatagrams, s.opts.quicMaxDatagramFrame,
                                                          s.opts.quicDropShare});
    if (auto st = s.quic->listen(boost::asio::ip::udp::endpoint(at->address(), at->port())); !st)
      return failed(std::move(st));
    s.nodes.quicPort = s.quic->port();
  }
  if (!s.opts.tcpListen.empty()) {
    auto at = parseListenAddress(s.opts.tcpListen);
    if (!at) return failed(std::move(at).error());
    s.tcp = std::make_unique<TcpListener>(ex, controlHandler(s.opts.accounts, s.journal, s.nodes));
    if (auto st = s.tcp->listen(*at); !st) return failed(std::move(st));
  }
  if (!s.opts.wsListen.empty()) {
    auto at = parseListenAddress(s.opts.wsListen);
    if (!at) return failed(std::move(at).error());
    s.ws = std::make_unique<WsListener>(ex);
    if (auto st = s.ws->useCertificate(s.opts.certFile, s.opts.keyFile); !st) return failed(std::move(st));
    s.ws->route(std::string(kControlWSPath), controlHandler(s.opts.accounts, s.journal, s.nodes));
    // Without data nodes there is no lane handler, and the data path stays unrouted.
    if (s.streams) s.ws->route(std::string(kDataWSPath), s.streams->laneHandler());
    s.ws->routeHttp(std::string(kHttpsControlPath),
                    httpsControlHandler(s.opts.accounts, s.journal, s.nodes, s.opts.httpsHost));
    if (auto st = s.ws->listen(*at); !st) return failed(std::move(st));
    s.nodes.wsPort = s.ws->port();
  }
  // Reached only when every listener has bound. Handlers on the io_context cannot run until the
  // threads below call run().
  if (s.tcp) s.tcp->start();
  if (s.ws) s.ws->start();
  if (s.streams) s.streams->start();
  // Must come before the threads: run() returns at once on a context that has no work.
  s.work.emplace(s.io->get_executor());
  for (int i = 0; i < threads; ++i) {
    s.threads.emplace_back([&io = *s.io] { io.run(); });
  }
  s.started = true;
  return {};
}

// Must not be called from one of the io_context threads, since teardown joins them. After a stop
// the server can be started again.
void ControlServer::stop() {
  auto& s = *impl_;
  if (!s.started) return;
  s.started = false;
  // Open exchanges (a slow answer, a silent client) are not waited for.
  s.teardown();
}

std::uint16_t ControlServer::tcpPort() const { return impl_->tcp ? impl_->tcp->port() : 0; }
std::uint16_t ControlServer::wsPort() const { return impl_->ws ? impl_->ws->port() : 0; }

// These pointers stay owned by the server and dangle after stop(), which destroys the nodes.
UdpNode* ControlServer::udpNode() const { return impl_->udp.get(); }
StreamNode* ControlServer::streamNode() const { return impl_->streams.get(); }
QuicNode* ControlServer::quicNode() const { return impl_->quic.get(); }
DataSessions* ControlServer::dataSessions() const { return impl_->sessions.get(); }

// Faults and recorded requests live in the journal, which teardown leaves alone, so they outlast a
// stop and a new start.
void ControlServer::setFault(const std::string& token, const Fault& fault) { impl_->journal.setFault(token, fault); }
void ControlServer::clearFault(const std::string& token) { impl_->journal.clearFault(token); }

std::vector<ServedRequest> ControlServer::requests() const { return impl_->journal.requests(); }
std::size_t ControlServer::unopenedCount() const { return impl_->journal.unopenedCount(); }

}  // namespace testnode
