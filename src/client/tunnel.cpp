// src/client/tunnel.cpp
#include "client/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/killswitch.h"
#include "client/pumps.h"
#include "client/run_support.h"
#include "client/session_start.h"
#include "client/splittunnel.h"
#include "client/stats.h"
#include "common/log.h"
#include "common/text.h"
#include "wintunnel/network.h"
#include "zr/routing_policy.h"

namespace client {

namespace asio = boost::asio;
using detail::CleanupSteps;
using detail::ipv4Text;
using detail::RunIO;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one tunnel attempt from start to teardown on the calling thread, while two I/O threads
// drive the coroutines. It opens a session, obtains and configures an adapter, starts the packet
// pumps and then blocks until a report or a stop request arrives. Each acquired resource registers
// an undo step, and these run in reverse on every exit. The adapter comes either from a hold that
// outlives the attempt or from a process-wide factory guarded by this mutex, which has to be
// installed beforehand.
std::mutex factoryMu;
// The caller must hold factoryMu while using the returned reference. The slot starts out empty,
// which createTunnelAdapter reports as an error.
AdapterFactory& factorySlot() {
  static AdapterFactory f;
  return f;
}

}  // namespace

void InstallAdapterFactory(AdapterFactory factory) {
  std::lock_guard lock(factoryMu);
  factorySlot() = std::move(factory);
}

// The factory is copied under the lock and called outside it, so a slow adapter creation does not
// block InstallAdapterFactory.
common::Result<std::unique_ptr<PacketDevice>> createTunnelAdapter(const std::string& name, int mtu) {
  AdapterFactory factory;
  {
    std::lock_guard lock(factoryMu);
    factory = factorySlot();
  }
  if (!factory) return common::Error("no tunnel adapter on this platform");
  return factory(name, mtu);
}

common::Status RunWithOptions(std::stop_token ctx, Options options) {
  EventFunc event = options.Event ? options.Event : EventFunc([](std::string_view) {});
  common::setLogf(event);
  struct ResetLog {
    ~ResetLog() { common::setLogf(nullptr); }
  } resetLog;

  if (options.ConnectionString.empty()) return common::Error("missing connection string");
  if (!wintunnel::IsAdministrator()) {
    return common::Error("administrator privileges are required to create and configure the Windows tunnel adapter");
  }
  if (auto st = wintunnel::CheckWintunDLL(); !st) return st;

  // Declared in this order so that, on the way out, the registered steps run first, then
  // the tasks are awaited, then session and device go, and the I/O threads last.
  RunIO io;
  std::unique_ptr<PacketDevice> device;
  std::shared_ptr<zr::Session> session;
  std::optional<StatsTracker> tracker;
  ReportQueue reports;
  std::stop_source run;
  std::stop_callback linkCancel(ctx, [&run] { run.request_stop(); });
  std::unique_ptr<DataPumps> pumps;
  CleanupSteps steps;

  steps.add([&run] { run.request_stop(); });

  AdapterHold* hold = options.KillSwitch.get();
  auto started = asio::co_spawn(io.io(), openRunSession(ctx, true, hold, event, options), asio::use_future).get();
  if (!started) return std::move(started).error();
  session = started->session;
  const int mtu = started->mtu;
  steps.add([&session] { (void)session->Close(); });

  auto t0 = Clock::now();
  logEvent(event, "Creating Windows tunnel adapter...");
  if (ctx.stop_requested()) return common::Error(common::ErrCanceled);
  if (hold) {
    auto acquired = hold->Acquire(options.AdapterName, mtu);
    if (!acquired) return common::Wrap(std::move(acquired).error(), "create Wintun adapter: {}");
    device = std::move(acquired->device);
    if (acquired->created) {
      logEvent(event, "Created Windows tunnel adapter in {} (kill switch: adapter will be held across reconnects)",
               elapsedText(t0));
    } else {
      logEvent(event, "Reusing held Windows tunnel adapter (kill switch)");
    }
  } else {
    auto made = createTunnelAdapter(options.AdapterName, mtu);
    if (!made) return common::Wrap(std::move(made).error(), "create Wintun adapter: {}");
    device = std::move(*made);
    logEvent(event, "Created Windows tunnel adapter in {}", elapsedText(t0));
  }
  // Closing the held device does nothing: the hold keeps the adapter.
  steps.add([&device] { (void)device->Close(); });

  auto name = device->Name();
  if (!name) return std::move(name).error();
  auto* luidDevice = dynamic_cast<LuidDevice*>(device.get());
  if (!luidDevice) return common::Error("tunnel device does not expose a LUID");
  const wintunnel::Luid luid = luidDevice->LUID();

  t0 = Clock::now();
  logEvent(event, "Configuring adapter {}...", *name);
  if (ctx.stop_requested()) return common::Error(common::ErrCanceled);

  const auto tunnelIPv4 = wintunnel::IpAddress::fromBytes(session->TunnelIP);
  const auto server = session->ServerIPv4();
  const wintunnel::IpAddress serverIPv4 =
      server ? wintunnel::IpAddress::fromBytes(server->to_bytes()) : wintunnel::IpAddress();
  const wintunnel::IpAddress tunnelIPv6 =
      session->IPv6 ? wintunnel::IpAddress::fromBytes(session->IPv6->Addr()) : wintunnel::IpAddress();
  // Registered before configuring: a configuration that fails half-way leaves no routes.
  // A held adapter keeps its configuration until the hold is released.
  if (!hold) steps.add([luid] { wintunnel::CleanupInterface(luid); });
  if (auto st = wintunnel::ConfigureInterface(luid, tunnelIPv4, mtu, serverIPv4, session->Config.Host,
                                              zr::DirectIPRoutes(session->Routing), session->Routing.DNSServers,
                                              tunnelIPv6);
      !st) {
    return common::Wrap(std::move(st).error(), "configure Windows interface: {}");
  }
  std::vector<wintunnel::IpAddress> keep;
  if (hold) {
    hold->SetWakeTarget(tunnelIPv4);
    keep = hold->Hosts().Known();
  }
  if (server) keep.push_back(serverIPv4);
  // The known hosts usually include the server: each address is one exception.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  if (hold) {
    const bool first = !hold->Guarded();
    if (auto st = hold->Guard(*name, keep); !st) {
      logEvent(event, "Kill switch: firewall rules not set: {} — the held adapter alone keeps traffic in",
               st.error().message());
    } else if (first && hold->Guarded()) {
      logEvent(event, "Kill switch: firewall blocks everything but {} and {} provider address(es)", *name, keep.size());
    }
  }
  if (auto captured = wintunnel::CaptureDNSServersIntoTunnel(luid, tunnelIPv4, keep); !captured.empty()) {
    logEvent(event, "DNS провайдера уведён в туннель: {}", common::join(captured, ", "));
  }
  if (auto* f = dynamic_cast<ForceMTUDevice*>(device.get())) f->ForceMTU(mtu);
  logEvent(event, "Configured adapter {} in {}", *name, elapsedText(t0));
  logEvent(event, "Connected: adapter={} ip={} mtu={} {}={} cipher={} lanes={}", *name, ipv4Text(session->TunnelIP),
           mtu, session->Transport, session->DataPort, session->CipherName, session->DataLanes());

  // Stopped after the statistics tracker's final report.
  steps.add(startSplitTunnelTracker(run.get_token(), event, options));

  tracker.emplace(options.Stats);
  steps.add([&tracker] { tracker->stop(); });
  tracker->setAddresses(ipv4Text(session->TunnelIP), session->IPv6 ? session->IPv6->AddrString() : std::string(),
                        server ? server->to_string() : std::string());

  DataPumps::Start start;
  start.stop = run.get_token();
  start.device = device.get();
  start.session = session;
  start.tracker = &*tracker;
  start.event = event;
  start.reports = &reports;
  if (hold) {
    // The previous attempt's outbound pump leaves the shared adapter first.
    std::shared_ptr<ReaderSignal> readerDone = hold->BeginReader(ctx);
    start.afterOutbound = [readerDone] { readerDone->close(); };
  }
  pumps = std::make_unique<DataPumps>(std::move(start));

  auto report = reports.wait(ctx);
  if (!report) {
    logEvent(event, "Disconnecting...");
    return {};
  }
  return common::Wrap(std::move(*report), "tunnel stopped: {}");
}

}  // namespace client
