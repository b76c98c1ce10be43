// src/client/session_start.cpp
#include "client/session_start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/killswitch.h"
#include "client/provider_rules.h"
#include "common/text.h"
#include "wintunnel/network.h"
#include "zr/control_channel.h"
#include "zr/node_selection.h"
#include "zr/session_open.h"
#include "client/stats.h"

namespace client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The device-limit text the provider's clients show when a block names no reason.
constexpr const char* kDeviceLimitText = "Достигнут лимит устройств, обратитесь в тех. поддержку.";

// Expects text already trimmed by the caller; case is ignored, so "Auto" and "AUTO" both count as
// no particular node.
bool isAuto(std::string_view id) { return common::equalFold(id, "auto"); }

}  // namespace

// Rounds to the nearest millisecond instead of truncating: 1234.6 ms is shown as 1235 ms.
std::string elapsedText(Clock::duration elapsed) {
  return common::formatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed));
}

std::string elapsedText(Clock::time_point start) { return elapsedText(Clock::now() - start); }

// A tunnel MTU of 0 means none was given, so 0 without datagrams yields 1360. The datagram cap
// only lowers the value, never raises it. openRunSession repeats these steps inline with a log
// line at the cap, so a change here belongs there too.
int effectiveMTU(int tunnelMTU, bool quicDatagrams) {
  int mtu = tunnelMTU == 0 ? kDefaultMTU : tunnelMTU;
  if (quicDatagrams && mtu > kQUICDatagramMTU) mtu = kQUICDatagramMTU;
  return mtu;
}

// One of user name, service name or node list is enough, and names made of blanks count as empty.
// openRunSession also uses this test to decide whether the profile carried by an open session is
// worth reporting.
bool cachedProfileUsable(const zr::Profile& p) {
  // A block rules the profile out only while access has not expired. A profile that is both
  // blocked and expired goes on to the content test, and ensureProfileAllowed then decides about
  // it.
  if (p.ConnectionBlocked && !p.AccessExpired()) return false;
  return !common::trimSpace(p.Username).empty() || !common::trimSpace(p.ServiceName).empty() ||
         !p.Nodes.empty();
}

// Runs on cached and fresh profiles alike, before a node is dialed. A reason made only of blanks
// is treated as missing, so the caller never gets an error with empty text.
common::Status ensureProfileAllowed(const zr::Profile& p) {
  if (!p.ConnectionRefused()) return {};
  const auto reason = common::trimSpace(p.ConnectionBlockedReason);
  return common::Error(reason.empty() ? std::string(kDeviceLimitText) : std::string(reason));
}

// A traffic limit of 0 is printed as "unlimited" and an empty expiry as "never".
void logProfile(const EventFunc& event, const zr::Profile& p) {
  logEvent(event, "Profile: user={} devices={}/{} sessions={} traffic={}/{} expires={}", p.Username,
           p.RegisteredDevices, p.MaxConnections, p.ActiveSessions, formatBytes(p.TrafficUsedBytes),
           p.TrafficLimitBytes == 0 ? std::string("unlimited") : formatBytes(p.TrafficLimitBytes),
           p.ExpiresAt.empty() ? std::string("never") : p.ExpiresAt);
}

// The callback is optional, the log line is not. openRunSession calls logProfile directly for a
// cached profile, so the callback hears only of profiles that came from the server.
void emitProfile(const ProfileFunc& callback, const EventFunc& event, const zr::Profile& p) {
  if (callback) callback(p);
  logProfile(event, p);
}

// The address test does not depend on the hold: a config that already carries a DialAddr gets its
// host route even when hold is null.
zr::Config dialViaHold(AdapterHold* hold, const EventFunc& event, zr::Config cfg) {
  if (hold) cfg = hold->dialConfig(std::move(cfg));
  const std::string addr(common::trimSpace(cfg.DialAddr));
  if (addr.empty()) return cfg;
  // A failed route is logged and the config is still returned, so the dial goes ahead. The route
  // has to be requested before the caller opens the connection, which is why this runs ahead of
  // every dial that uses it.
  if (auto st = wintunnel::AddDirectRoute(addr); !st) {
    logEvent(event, "Kill switch: host route to {} ({}) failed: {}", cfg.Host, addr, st.error().message());
  } else {
    logEvent(event, "Kill switch: dialing {} via cached {}", cfg.Host, addr);
  }
  return cfg;
}

// The parameters are taken by value because the coroutine suspends: its frame then owns them,
// whatever happens to the caller's arguments during the fetch.
Task<common::Result<zr::Profile>> fetchStartupProfile(EventFunc event, zr::Config cfg) {
  const auto start = Clock::now();
  logEvent(event, "Fetching ZR profile...");
  auto profile = co_await zr::FetchProfile(cfg);
  if (!profile) co_return common::Wrap(std::move(profile).error(), "fetch ZR profile: {}");
  logEvent(event, "Fetched ZR profile in {}", elapsedText(start));
  co_return profile;
}

Task<common::Result<StartupProfile>> startupProfile(std::optional<zr::Profile> cached, EventFunc event,
                                                    zr::Config cfg) {
  // An unusable cached profile is not an error; it falls through to the fetch. The flag returned
  // with the profile tells openRunSession whether a failed open deserves a second try with fresh
  // data.
  if (cached && cachedProfileUsable(*cached)) {
    logEvent(event, "Using cached ZR profile for startup");
    co_return StartupProfile{std::move(*cached), true};
  }
  auto fetched = co_await fetchStartupProfile(event, cfg);
  if (!fetched) co_return std::move(fetched).error();
  co_return StartupProfile{std::move(*fetched), false};
}

// Chooses a node for the current network and transport, opens it, then walks its fallback entries
// in order until one opens. A preferred node is a wish: when another is chosen, the difference is
// logged and the open continues.
Task<common::Result<std::shared_ptr<zr::Session>>> openControlSession(std::string preferredNodeID,
                                                                      AdapterHold* hold,
                                                                      EventFunc event, zr::Config cfg,
                                                                      zr::Profile profile) {
  logEvent(event, "Opening ZR control session...");
  const bool onWiFi = wintunnel::OnWiFi();
  auto chosen = zr::SelectNodeForTransport(profile, preferredNodeID, onWiFi, cfg.TransportPreference);
  if (!chosen) co_return std::move(chosen).error();
  // A successful result can still hold no node. The given config is then dialed directly, with no
  // fallbacks to try.
  if (!*chosen) {
    logEvent(event, "ZR profile did not include nodes; trying profile endpoint as a node");
    // No host route on this path: the cached address only.
    zr::Config c = hold ? hold->dialConfig(cfg) : cfg;
    auto opened = co_await zr::Open(c);
    co_return opened;
  }
  const zr::Node node = **chosen;

  const std::string p(common::trimSpace(preferredNodeID));
  // This block only explains the choice in the log and changes nothing. It is skipped when no node
  // was asked for, when "auto" was, or when the wish was met.
  if (!p.empty() && !isAuto(p) && !common::equalFold(p, node.ID)) {
    const zr::Node* wanted = nullptr;
    for (const auto& n : profile.Nodes) {
      if (common::equalFold(common::trimSpace(n.ID), p)) {
        wanted = &n;
        break;
      }
    }
    // The policy message needs the wanted node to be in the profile and barred on this kind of
    // network. A node that is missing, or passed over for another reason, gets the general
    // message.
    if (wanted && !zr::WiFiPolicyAllows(wanted->WiFi, onWiFi)) {
      logEvent(event, "Узел {} ({}) недоступен в {} по политике узла — подключаемся к {}", wanted->Name,
               wanted->ID, onWiFi ? "Wi-Fi" : "мобильной сети", node.Name);
    } else {
      logEvent(event, "Selected ZR node {} is unavailable; using {} for {}", p, node.ID,
               cfg.TransportPreference);
    }
  }
  logEvent(event, "Selected ZR node: {} ({}:{})", node.Name, node.Host, node.ControlPort);

  zr::Config primaryCfg = dialViaHold(hold, event, cfg.ForNode(node));
  auto primary = co_await zr::Open(primaryCfg);
  if (primary) co_return primary;

  // Copied, not moved, because primary is still needed for the final return. last follows the
  // newest failure and only feeds the log.
  common::Error last = primary.error();
  for (const auto& entry : node.Fallbacks) {
    const std::string host(common::trimSpace(entry.Host));
    // Entries with a blank host or a port of 0 or below are skipped without a log line.
    if (host.empty() || entry.ControlPort <= 0) continue;
    logEvent(event, "Entry {} did not answer ({}); trying pool fallback {}:{}", node.Host, last.message(), host,
             entry.ControlPort);
    // Starting from a copy keeps the node's identity and other settings; only host, port and
    // capabilities change. Each entry goes through dialViaHold again because its address and route
    // differ from the primary's.
    zr::Node alt = node;
    alt.Host = host;
    alt.ControlPort = entry.ControlPort;
    alt.ServerCaps = entry.ServerCaps;
    zr::Config altCfg = dialViaHold(hold, event, cfg.ForNode(alt));
    auto opened = co_await zr::Open(altCfg);
    if (opened) {
      logEvent(event, "Connected through pool fallback {}:{}", host, entry.ControlPort);
      co_return opened;
    }
    last = opened.error();
  }
  // When everything fails the caller gets the primary's error, not the last fallback's. If the
  // primary timed out and two fallbacks refused, the timeout is returned.
  co_return std::move(primary).error();
}

// Profile first, then the block check, then the session: a refused profile never reaches node
// selection. Errors end the coroutine early, except a failed open from a cached profile, which
// gets one retry, and a failed final ping, which is only logged.
Task<common::Result<RunSession>> openRunSession(std::stop_token ctx, bool ipv6Capable, AdapterHold* hold,
                                                EventFunc event, Options options) {
  auto parsed = zr::ParseConfig(options.ConnectionString);
  if (!parsed) co_return std::move(parsed).error();
  zr::Config cfg = std::move(*parsed);
  cfg.DeviceID = options.DeviceID;
  cfg.ClientVersion = options.ClientVersion;
  cfg.TransportPreference = options.TransportPreference;
  cfg.DNSServers = options.DNSServers;
  cfg.UseServerRouting = options.UseServerRouting;
  cfg.ClientDirectCoreEnabled = options.ClientDirectCoreEnabled;
  cfg.ClientDirectTCPEnabled = options.ClientDirectTCPEnabled;
  cfg.TorrentBypassEnabled = options.TorrentBypassEnabled;
  cfg.IPv6Capable = ipv6Capable;
  // Must precede startupProfile, since the profile fetch already dials with this config.
  cfg = dialViaHold(hold, event, std::move(cfg));

  auto startup = co_await startupProfile(options.CachedProfile, event, cfg);
  if (!startup) co_return std::move(startup).error();
  zr::Profile profile = std::move(startup->profile);
  const bool fromCache = startup->fromCache;
  if (fromCache) logProfile(event, profile);
  else emitProfile(options.Profile, event, profile);
  if (auto st = ensureProfileAllowed(profile); !st) co_return std::move(st).error();

  auto start = Clock::now();
  // The one place where the stop token is read here. A stop that arrives during a later await is
  // noticed by RunWithOptions after this returns.
  if (ctx.stop_requested()) co_return common::Error(common::ErrCanceled);
  auto session = co_await openControlSession(options.PreferredNodeID, hold, event, cfg, profile);
  // A cached node list may be stale, so one failure leads to a fetch and a second open. With a
  // freshly fetched profile the first failure is final. The block check is repeated because the
  // new profile may refuse what the cached one allowed.
  if (!session && fromCache) {
    logEvent(event, "Cached profile path failed; refreshing ZR profile: {}", session.error().message());
    auto fresh = co_await fetchStartupProfile(event, cfg);
    if (!fresh) co_return std::move(fresh).error();
    profile = std::move(*fresh);
    emitProfile(options.Profile, event, profile);
    if (auto st = ensureProfileAllowed(profile); !st) co_return std::move(st).error();
    // Restarted so that the logged opening time leaves out the failed attempt and the refetch.
    start = Clock::now();
    session = co_await openControlSession(options.PreferredNodeID, hold, event, cfg, profile);
  }
  if (!session) co_return common::Wrap(std::move(session).error(), "open ZR control session: {}");
  std::shared_ptr<zr::Session> s = std::move(*session);

  if (hold) {
    // Filed under the host in the session's own config, which can be a fallback's host and so
    // differ from cfg.Host.
    if (auto server = s->ServerIPv4()) {
      hold->Hosts().Remember(s->Config.Host, wintunnel::IpAddress::fromBytes(server->to_bytes()));
    }
    // Gathers the configured host, each node and each node's fallbacks, so a later attempt may
    // pick any of them. Duplicates are not removed.
    std::vector<std::string> hosts{cfg.Host};
    for (const auto& n : profile.Nodes) {
      hosts.push_back(n.Host);
      for (const auto& f : n.Fallbacks) hosts.push_back(f.Host);
    }
    hold->Hosts().Prefetch(hosts);
  }

  if (cachedProfileUsable(s->Profile)) {
    zr::Profile current = s->Profile;
    // The node list and capabilities used for this start replace the session's as a pair. With an
    // empty list the session's own values stay.
    if (!profile.Nodes.empty()) {
      current.Nodes = profile.Nodes;
      current.ServerCaps = profile.ServerCaps;
    }
    emitProfile(options.Profile, event, current);
  }
  applyProviderRulesToggle(s.get(), event, options);
  logEvent(event, "Opened ZR control session in {}", elapsedText(start));

  int mtu = s->TunnelMTU == 0 ? kDefaultMTU : s->TunnelMTU;
  if (s->QUICDatagramMode() && mtu > kQUICDatagramMTU) {
    logEvent(event, "QUIC датаграммы: MTU туннеля ограничен {} вместо {}", kQUICDatagramMTU, mtu);
    mtu = kQUICDatagramMTU;
  }

  logEvent(event, "Checking encrypted {} path...", s->Transport);
  // A probe with a 250 ms limit. No answer is logged, and the session is still handed over.
  auto ping = co_await s->PingWait(std::chrono::milliseconds(250));
  if (!ping) {
    logEvent(event, "Encrypted {} path check did not answer before adapter setup: {}", s->Transport,
             ping.error().message());
  }
  co_return RunSession{std::move(s), mtu};
}

}  // namespace client
