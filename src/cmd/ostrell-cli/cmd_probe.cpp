// ostrell-cli probe <connection key>: opens a session with the preferred node, reports what
// was negotiated and three ping round trips, then closes it. Exits 1 when no ping was answered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>

#include "command.h"
#include "common/async.h"
#include "common/log.h"
#include "common/text.h"
#include "zr/control_channel.h"
#include "zr/node_selection.h"
#include "zr/session_open.h"
#include "zr/settings.h"

namespace cli {
namespace {

namespace asio = boost::asio;

// Measures whether a node can be reached through a real session. A coroutine fetches the profile,
// picks a node, opens a session and gathers its findings as text together with a count of answered
// pings. The command drives that coroutine to its end synchronously and prints the text in one
// piece, while log lines go to standard error as they come. An error before the session is open
// ends the probe without a report; a failed ping is only one line in it.
struct ProbeReport {
  std::string text;
  int answered = 0;  // pings that got their answer
};

// The configuration is taken by value so that the coroutine frame owns it across every suspension.
common::Task<common::Result<ProbeReport>> probe(zr::Config cfg) {
  auto profile = co_await zr::FetchProfile(cfg);
  if (!profile) co_return std::move(profile).error();
  auto node = zr::SelectNodeForTransport(*profile, "", false, cfg.TransportPreference);
  if (!node) co_return std::move(node).error();
  // A successful selection may still hold a null node; the configuration from the key is then used
  // unchanged as the target.
  zr::Config target = *node ? cfg.ForNode(**node) : cfg;
  auto opened = co_await zr::Open(target);
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<zr::Session> s = *opened;

  ProbeReport r;
  // An empty node id is shown as "(profile endpoint)", followed by the host that is dialled.
  r.text += "node: " + (target.NodeID.empty() ? std::string("(profile endpoint)") : target.NodeID) +
            " " + target.DialHost() + "\n";
  r.text += "transport: " + s->Transport;
  if (s->Transport == "quic") r.text += s->QUICDatagramMode() ? " (datagrams)" : " (stream)";
  r.text += "\n";
  r.text += "cipher: " + s->CipherName + "\n";
  r.text += fmt::format("tunnel address: {}.{}.{}.{}\n", s->TunnelIP[0], s->TunnelIP[1], s->TunnelIP[2],
                        s->TunnelIP[3]);
  if (s->IPv6) r.text += "tunnel IPv6: " + s->IPv6->AddrString() + "/128\n";
  r.text += fmt::format("MTU: {}\n", s->EffectiveTunnelMTU());
  if (s->DataLanes() > 1) r.text += fmt::format("lanes: {}\n", s->DataLanes());
  for (int i = 1; i <= 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The ping runs on the session's own executor while this coroutine waits for it. The measured
    // time therefore also includes the hop there and back.
    auto st = co_await asio::co_spawn(s->executor(), s->PingWait(std::chrono::milliseconds(1500)),
                                      asio::use_awaitable);
    const auto rtt = std::chrono::steady_clock::now() - start;
    // A ping without an answer puts its error in the report and the loop continues, so answered
    // ends between 0 and 3.
    if (st) {
      ++r.answered;
      r.text += fmt::format("ping {}: {}\n", i, common::formatDuration(
                                                    std::chrono::round<std::chrono::microseconds>(rtt)));
    } else {
      r.text += fmt::format("ping {}: {}\n", i, st.error().message());
    }
  }
  (void)s->Close();
  co_return r;
}

int run(const GlobalOptions& opts, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: ostrell-cli probe <connection key>");
  auto cfg = zr::ParseConfig(args[0]);
  if (!cfg) return fail(cfg.error().message());
  cfg->DeviceID = deviceID(opts);
  cfg->ClientVersion = std::string(zr::kClientVersion);
  cfg->TransportPreference = opts.transport;
  // A string_view need not end in a null byte, hence the explicit length. Standard error keeps the
  // log apart from the report.
  common::setLogf([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  // The lambda holds its own copy of the configuration and passes another to the coroutine.
  auto report = common::runSync<common::Result<ProbeReport>>([c = *cfg]() { return probe(c); });
  common::setLogf(nullptr);
  if (!report) return fail(report.error().message());
  std::fputs(report->text.c_str(), stdout);
  std::fflush(stdout);
  // A session that opened but answers no ping carries nothing: scripts must see a failure.
  if (report->answered == 0) return fail("no ping was answered");
  return 0;
}

const Command reg("probe", "probe <connection key>     open a session, ping it three times, close it", run);

}  // namespace
}  // namespace cli
