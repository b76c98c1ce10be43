// src/app/pings.cpp
// TCP reachability of servers and nodes: a connect, timed, then closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <chrono>

#include "app/app.h"
#include "app/links.h"
#include "common/async.h"
#include "common/net.h"
#include "common/text.h"

namespace app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Times TCP connects to one server or to the nodes of a profile and reports the result as a
// PingResult. PingServer parses one address and blocks on a single timedConnect. PingNodes first
// lists its probes, then runs a probePort coroutine for each on a local io_context and merges the
// times by node id. The coroutines write through raw pointers into that list, so it must be
// complete before the first spawn and outlive io.run().
constexpr auto kServerPingTimeout = std::chrono::milliseconds(1600);
constexpr auto kNodePingTimeout = std::chrono::milliseconds(1200);
constexpr int kNodePingTries = 2;

std::int64_t elapsedMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One connect within timeout; the time it took, or nothing.
common::Task<std::optional<std::int64_t>> timedConnect(std::string host, std::uint16_t port,
                                                      Clock::duration timeout) {
  const auto start = Clock::now();
  auto sock = co_await common::dialTCP(std::move(host), port, timeout);
  if (!sock) co_return std::nullopt;
  const auto ms = elapsedMS(start);
  boost::system::error_code ignored;
  sock->close(ignored);
  co_return ms;
}

struct PortProbe {
  std::string nodeID;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::int64_t> ms;
};

common::Task<void> probePort(PortProbe* probe) {
  // Stops at the first success, so a port that never answers costs two timeouts, about 2400 ms.
  for (int attempt = 0; attempt < kNodePingTries && !probe->ms; ++attempt) {
    probe->ms = co_await timedConnect(probe->host, probe->port, kNodePingTimeout);
  }
}

}  // namespace

PingResult App::PingServer(std::string_view server) {
  const std::string addr = normalizeServer(server);
  const auto hp = common::splitHostPort(addr);
  if (!hp) return {};
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole port text must be a number in range: "443x" stops the parse early and "70000" is too
  // large, and both give a result that is not OK.
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) return {};
  const std::string host(hp->host);
  auto ms = common::runSync<std::optional<std::int64_t>>(
      [host, port]() { return timedConnect(host, static_cast<std::uint16_t>(port), kServerPingTimeout); });
  if (!ms) return {};
  return PingResult{true, *ms};
}

std::map<std::string, PingResult> App::PingNodes(std::string_view profileID) {
  std::map<std::string, PingResult> results;
  auto profile = requireProfile(profileID);
  if (!profile) return results;

  std::vector<PortProbe> probes;
  for (const auto& n : profile->Nodes) {
    const std::string id(common::trimSpace(n.ID));
    const std::string host(common::trimSpace(n.Host));
    if (id.empty() || host.empty()) continue;
    // Entered before any probe, so a node that does not answer is still listed, as not OK.
    results[id] = PingResult{};
    std::vector<std::int64_t> ports{n.ControlPort};
    // ControlPort 8443 gives probes to 8443 and 443, while 443 gives one probe, not two.
    if (n.ControlPort != 443) ports.push_back(443);
    for (const auto port : ports) {
      if (port <= 0 || port > 65535) continue;
      probes.push_back({id, host, static_cast<std::uint16_t>(port), std::nullopt});
    }
  }

  // Every port of every node on its own task; all are awaited before the merge.
  asio::io_context io;
  for (auto& p : probes) asio::co_spawn(io, probePort(&p), asio::detached);
  io.run();

  for (const auto& p : probes) {
    if (!p.ms) continue;
    auto& r = results[p.nodeID];
    // The fastest port counts: 80 ms on 8443 and 35 ms on 443 give 35.
    if (!r.OK || *p.ms < r.MS) r = PingResult{true, *p.ms};
  }
  return results;
}

}  // namespace app
