// src/client/proxy_run.cpp
#include "client/proxy_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "client/provider_rules.h"
#include "client/pumps.h"
#include "client/run_support.h"
#include "client/stats.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "userstack/stack.h"
#include "zr/routing_policy.h"

namespace client {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Runs one tunnel session that ends in a userspace stack instead of an adapter. The session is
// opened first, the stack is built on its IPv4 address, the pumps join the two, and only then is
// the local proxy attached with its routing lists. The calling thread then blocks until a pump
// reports a failure or the caller stops the run. Teardown goes the other way, with the proxy
// detached first, while early returns rely on the registered cleanup steps.
ProxyRoutingLists proxyRoutingLists(const Options& options, const zr::RoutingPolicy& policy) {
  ProxyRoutingLists out;
  if (!(options.UseServerRouting && options.ClientDirectCoreEnabled && options.ClientDirectTCPEnabled)) return out;
  out.directDomains = policy.DirectDomains;
  for (const auto& r : policy.Rules) {
    if (isDirectRule(r)) out.directDomains.insert(out.directDomains.end(), r.Domain.begin(), r.Domain.end());
  }
  out.proxiedDomains = policy.ProxyDomains;
  out.directAddresses = zr::DirectIPRoutes(policy);
  return out;
}

// Entries that do not parse or have no IPv4 form are skipped without an error, so the result may
// be empty.
std::vector<ip::address_v4> sessionDNSServers(const std::vector<std::string>& texts) {
  std::vector<ip::address_v4> out;
  for (const auto& t : texts) {
    const auto a = common::parseIP(common::trimSpace(t));
    if (!a) continue;
    if (const auto v4 = common::ipv4Of(*a)) out.push_back(*v4);
  }
  return out;
}

common::Status RunProxy(std::stop_token ctx, ProxyAttach attach, Options options) {
  return runProxyWithOpenSession(ctx, std::move(attach), openRunSession, std::move(options));
}

common::Status runProxyWithOpenSession(std::stop_token ctx, ProxyAttach attach, SessionOpener opener,
                                       Options options) {
  // An empty callback becomes one that does nothing, so event can be called unchecked; it is
  // stored back so that the opener gets the same one.
  EventFunc event = options.Event ? options.Event : EventFunc([](std::string_view) {});
  options.Event = event;
  common::setLogf(event);
  // Declared above the run's other objects and so destroyed after them: the log callback stays set
  // while they are torn down, on every return path.
  struct ResetLog {
    ~ResetLog() { common::setLogf(nullptr); }
  } resetLog;

  if (options.ConnectionString.empty()) return common::Error("missing connection string");
  if (!attach) return common::Error("proxy mode: no local proxy to attach the tunnel to");
  // The adapter hold, torrent bypass and per-app split are cleared before the options reach the
  // opener, which also gets a null hold.
  options.KillSwitch.reset();
  options.TorrentBypassEnabled = false;
  options.SplitTunnelMode.clear();
  options.SplitTunnelApps.clear();

  // Declared so that on the way out the registered steps run first, then the tasks are
  // awaited, then stack and session go, and the I/O threads last.
  detail::RunIO io;
  std::shared_ptr<zr::Session> session;
  std::unique_ptr<userstack::Stack> stack;
  std::optional<StatsTracker> tracker;
  std::stop_source run;
  std::unique_ptr<dataPumps> pumps;
  // The steps capture the objects above by reference, so this must stay declared below them.
  detail::CleanupSteps steps;

  // Blocks this thread until the opener coroutine has finished on the I/O threads.
  auto started = asio::co_spawn(io.io(), opener(ctx, false, nullptr, event, options), asio::use_future).get();
  if (!started) return std::move(started).error();
  session = started->session;
  const int mtu = started->mtu;
  steps.add([&session] { (void)session->Close(); });
  // A stop may arrive while the session is opening; the step just registered closes it on this
  // return.
  if (ctx.stop_requested()) return common::Error(common::ErrCanceled);

  const ip::address_v4 local(session->TunnelIP);
  if (local.is_unspecified()) return common::Error("proxy mode: node did not assign an IPv4 tunnel address");
  std::vector<ip::address> dns;
  for (const auto& a : sessionDNSServers(session->Routing.DNSServers)) dns.emplace_back(a);
  auto made = userstack::Stack::New(local, dns, mtu);
  if (!made) return common::Wrap(std::move(made).error(), "start proxy network stack: {}");
  stack = std::move(*made);
  steps.add([&stack] { (void)stack->Close(); });

  // The pumps watch run rather than ctx, so teardown can stop them after a failure without the
  // caller having asked for a stop. If ctx is already stopped, the callback fires at once.
  std::stop_callback linkCancel(ctx, [&run] { run.request_stop(); });
  steps.add([&run] { run.request_stop(); });

  tracker.emplace(options.Stats);
  steps.add([&tracker] { tracker->stop(); });
  const auto server = session->ServerIPv4();
  tracker->setAddresses(local.to_string(), "", server ? server->to_string() : std::string());
  steps.add([&session, &event] {
    const auto oversize = session->QUICDatagramOversize();
    const auto dropped = session->QUICDatagramTxDropped();
    if (oversize != 0 || dropped != 0) {
      logEvent(event, "quic datagrams: oversize={} dropped={} за сессию", oversize, dropped);
    }
  });

  pumps = startDataPumps(run.get_token(), *stack, session, *tracker, event, DirectRouteHook(noDirectRoutes));
  ProxyDetach detach = attach(*stack, proxyRoutingLists(options, session->Routing));
  if (!detach) detach = [] {};
  logEvent(event, "Connected: adapter={} ip={} mtu={} {}={} cipher={} lanes={}", "proxy",
           detail::ipv4Text(session->TunnelIP), mtu, session->Transport, session->DataPort, session->CipherName,
           session->DataLanes());

  common::Status result;
  // No report means ctx was stopped, and result keeps its default, success.
  if (auto report = pumps->errCh.wait(ctx)) {
    result = common::Wrap(std::move(*report), "tunnel stopped: {}");
  } else {
    logEvent(event, "Disconnecting...");
  }
  // The proxy lets go of the stack before the session and the stack go away.
  detach();
  // The stop request, the session close and the end of stack reads all come before the wait, which
  // would otherwise wait for pumps nobody has told to finish.
  run.request_stop();
  (void)session->Close();
  stack->StopReading();
  pumps->wait();
  // Read once the pumps have ended and before the stack is closed, so the totals are final for the
  // pumps' traffic.
  if (const auto n = stack->DroppedFrames(); n != 0) {
    logEvent(event, "Прокси: отброшено кадров не-IPv4 от узла: {}", n);
  }
  if (const auto n = stack->OversizePackets(); n != 0) {
    logEvent(event, "Прокси: отброшено пакетов стека крупнее MTU: {}", n);
  }
  (void)stack->Close();
  // The cleanup steps now run and close the session and the stack a second time, so both Close
  // calls must tolerate being repeated.
  return result;
}

}  // namespace client
