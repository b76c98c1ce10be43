// Addresses, MTU, DNS servers and capture routes of the tunnel adapter.
#include "wintunnel/network.h"

#include <fmt/format.h>

#include <set>

#include "common/text.h"

namespace wintunnel {
namespace {

const std::vector<IpPrefix>& ipv4Capture() {
  static const std::vector<IpPrefix> set{
      IpPrefix::masked(IpAddress::v4(0, 0, 0, 0), 1),
      IpPrefix::masked(IpAddress::v4(128, 0, 0, 0), 1),
  };
  return set;
}

const std::vector<IpPrefix>& ipv6Capture() {
  static const std::vector<IpPrefix> set{
      IpPrefix::masked(*IpAddress::parse("::"), 1),
      IpPrefix::masked(*IpAddress::parse("8000::"), 1),
  };
  return set;
}

const IpAddress& zeroV4() {
  static const IpAddress a = IpAddress::v4(0, 0, 0, 0);
  return a;
}

const IpAddress& zeroV6() {
  static const IpAddress a = *IpAddress::parse("::");
  return a;
}

}  // namespace

// Keeps only a reference to ip, so the helper must outlive this object. An empty log is accepted
// and silences logf().
Network::Network(IpHelper& ip, Resolver resolve, LogSink log)
    : ip_(ip), resolve_(std::move(resolve)), log_(std::move(log)) {}

void Network::logf(std::string_view line) const {
  if (log_) log_(line);
}

bool Network::IsAdministrator() { return ip_.processElevated(); }

// Once ConfigureInterface has recorded an owner, the answer is about that physical interface;
// before that, the current default route is looked up. The lock is dropped before the helper is
// asked. A failed lookup answers false.
bool Network::OnWiFi() {
  std::optional<Luid> luid;
  {
    std::lock_guard lock(mu_);
    if (owner_) luid = owner_->luid;
  }
  if (!luid) {
    auto phys = defaultRoute();
    if (!phys) return false;
    luid = phys->luid;
  }
  auto type = ip_.interfaceType(*luid);
  return type && *type == kIfTypeIeee80211;
}

common::Status Network::ConfigureInterface(Luid luid, const IpAddress& tunnelIPv4, int mtu,
                                           const IpAddress& serverIPv4,
                                           const std::string& serverHost,
                                           const std::vector<std::string>& directRoutes,
                                           const std::vector<std::string>& dnsServers,
                                           const IpAddress& tunnelIPv6) {
  // 1. The server must stay reachable over the physical network, so it needs an IPv4.
  IpAddress server = serverIPv4;
  if (!server.isV4()) {
    auto addrs = resolve_(serverHost);
    if (!addrs) return std::move(addrs).error();
    // Cleared so that an empty value after the loop means no IPv4 address was found; a non-IPv4
    // value passed in would hide that.
    server = IpAddress();
    for (const auto& a : *addrs) {
      if (a.isV4()) {
        server = a;
        break;
      }
    }
    if (server.empty()) return common::Errorf("unable to resolve IPv4 address for {}", serverHost);
  }
  if (!server.isV4()) return common::Errorf("invalid server IPv4 {}", server.toString());
  server = server.to4();

  // 2.
  if (!tunnelIPv4.isV4()) return common::Errorf("invalid tunnel IPv4 {}", tunnelIPv4.toString());

  // 3.
  auto phys = defaultRoute();
  if (!phys) return std::move(phys).error();

  // 4.
  std::vector<IpPrefix> addresses{IpPrefix{tunnelIPv4.to4(), 24}};
  const bool ipv6On = !tunnelIPv6.empty();
  if (ipv6On) {
    if (!tunnelIPv6.isV6()) return common::Errorf("invalid tunnel IPv6 {}", tunnelIPv6.toString());
    addresses.push_back(IpPrefix{tunnelIPv6, 128});
  }
  if (auto st = ip_.replaceUnicastAddresses(luid, addresses); !st)
    return common::Wrap(std::move(st).error(), "set tunnel address: {}");

  // 5.
  if (auto st = applyInterfaceMTU(luid, mtu, ipv6On); !st)
    return common::Wrap(std::move(st).error(), "MTU туннеля: {}");

  // 6.
  configureDNSServers(luid, dnsServers);

  // 7. A held adapter is configured again on every attempt: what the previous attempt
  // installed goes first, each route via the interface it was installed on.
  std::vector<IpPrefix> oldDirect;
  std::optional<routeOwner> oldOwner;
  std::map<IpPrefix, routeOwner> oldLearned;
  {
    // The lists are swapped out under the lock and their routes deleted after it, so no system
    // call here runs with mu_ held. The old owner is read before it is overwritten: the old direct
    // routes must go via the gateway they were added with, which may differ from phys after a
    // network change.
    std::lock_guard lock(mu_);
    oldDirect.swap(direct_);
    oldOwner = owner_;
    owner_ = routeOwner{phys->luid, phys->gateway};
    if (!learned_.empty()) oldLearned.swap(learned_);
  }
  if (oldOwner) {
    for (const auto& p : oldDirect) deleteRoute(p, oldOwner->luid, oldOwner->gateway);
  }
  if (!oldLearned.empty()) {
    logf(fmt::format(
        "wintunnel: removing {} DNS-learned direct routes left from a previous session",
        oldLearned.size()));
    for (const auto& [p, owner] : oldLearned) deleteRoute(p, owner.luid, owner.gateway);
  }

  // 8. Bypass routes before capture routes: the server never becomes unreachable.
  std::vector<IpPrefix> bypass{IpPrefix::masked(server, 32)};
  for (const auto& text : directRoutes) {
    if (auto p = routePrefix(text)) bypass.push_back(*p);
  }
  std::vector<IpPrefix> installed;
  for (const auto& p : bypass) {
    if (auto st = addRouteVia(p, phys->luid, phys->gateway); !st) {
      // Undoes only what this call added; direct_ has not been given these routes yet, so it needs
      // no correction.
      for (const auto& done : installed) deleteRoute(done, phys->luid, phys->gateway);
      return common::Wrap(std::move(st).error(), "add direct host route {1}: {0}", p.toString());
    }
    installed.push_back(p);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the capture routes go in: if step 9 or 10 fails, CleanupInterface or the
    // next attempt can still find and remove the bypass routes.
    direct_ = std::move(installed);
  }

  // 9.
  for (const auto& p : ipv4Capture()) {
    // createForwardEntry fails on an existing route, so one left from an earlier attempt has to go
    // first.
    deleteRoute(p, luid, zeroV4());
    if (auto st = ip_.createForwardEntry(ForwardRow{luid, p, zeroV4(), 0}); !st)
      return common::Wrap(std::move(st).error(), "add default-capture route {1}: {0}",
                          p.toString());
  }

  // 10.
  return configureIPv6Capture(luid, ipv6On);
}

// Each family's entry is read, changed, written and read back, since a write may report success
// without taking effect. Only IPv6 with ipv6On set can fail the call; IPv4 problems, and IPv6 ones
// with it off, are logged and the loop goes on.
common::Status Network::applyInterfaceMTU(Luid luid, int mtu, bool ipv6On) {
  for (Family family : {Family::IPv4, Family::IPv6}) {
    const int fam = static_cast<int>(family);
    const bool strict = family == Family::IPv6 && ipv6On;
    auto failed = [&](common::Error err) -> std::optional<common::Status> {
      if (strict) return common::Status(std::move(err));
      logf("wintunnel: " + err.message());
      return std::nullopt;
    };
    auto entry = ip_.getIpInterfaceEntry(luid, family);
    if (!entry) {
      if (auto st = failed(common::Wrap(std::move(entry).error(),
                                        "could not read IP interface (family={1}): {0}", fam)))
        return *st;
      continue;
    }
    entry->mtu = static_cast<std::uint32_t>(mtu);
    if (auto st = ip_.setIpInterfaceEntry(luid, family, *entry); !st) {
      if (auto r = failed(common::Wrap(std::move(st).error(),
                                       "could not set MTU={1} (family={2}): {0}", mtu, fam)))
        return *r;
      continue;
    }
    auto back = ip_.getIpInterfaceEntry(luid, family);
    if (!back) {
      if (auto st = failed(common::Wrap(std::move(back).error(),
                                        "could not read back MTU (family={1}): {0}", fam)))
        return *st;
      continue;
    }
    if (back->mtu != static_cast<std::uint32_t>(mtu)) {
      if (auto st = failed(common::Errorf("MTU не применился (family={}): просили {}, стоит {}",
                                          fam, mtu, back->mtu)))
        return *st;
    }
  }
  return {};
}

void Network::configureDNSServers(Luid luid, const std::vector<std::string>& servers) {
  std::vector<IpAddress> v4;
  for (const auto& s : servers) {
    auto a = IpAddress::parse(common::trimSpace(s));
    if (a && a->isV4()) v4.push_back(a->to4());
  }
  // With no usable IPv4 entry the interface keeps its present servers; passing the empty list on
  // would ask for their removal, as CleanupInterface does.
  if (v4.empty()) return;
  if (auto st = ip_.setDnsServers(luid, v4); !st)
    logf("wintunnel: could not set tunnel DNS servers: " + st.error().message());
}

common::Status Network::configureIPv6Capture(Luid luid, bool ipv6On) {
  // Installed even without tunnel IPv6: such traffic then enters the adapter and is
  // dropped there instead of leaving on the physical network.
  for (const auto& p : ipv6Capture()) {
    deleteRoute(p, luid, zeroV6());
    if (auto st = ip_.createForwardEntry(ForwardRow{luid, p, zeroV6(), 0}); !st) {
      // Without tunnel IPv6 a failure is only logged, and the other half is still tried.
      if (ipv6On)
        return common::Wrap(std::move(st).error(), "add IPv6 capture route {1}: {0}",
                            p.toString());
      logf(fmt::format("wintunnel: could not add IPv6 capture {}: {}", p.toString(),
                       st.error().message()));
    }
  }
  return {};
}

// Can be called repeatedly: capture routes are deleted whether or not this object added them,
// while direct_ and learned_ are swapped out and not deleted twice. Capture routes go before
// bypass routes, so the server's traffic is not drawn into the tunnel in between.
void Network::CleanupInterface(Luid luid) {
  // Where DNS servers are system-wide rather than per interface (Linux without resolved),
  // the tunnel's servers must be taken back explicitly.
  (void)ip_.setDnsServers(luid, {});
  for (const auto& p : ipv4Capture()) deleteRoute(p, luid, zeroV4());
  for (const auto& p : ipv6Capture()) deleteRoute(p, luid, zeroV6());
  std::vector<IpPrefix> direct;
  std::optional<routeOwner> owner;
  std::map<IpPrefix, routeOwner> learned;
  {
    std::lock_guard lock(mu_);
    direct.swap(direct_);
    owner = owner_;
    if (!learned_.empty()) learned.swap(learned_);
  }
  if (owner) {
    for (const auto& p : direct) deleteRoute(p, owner->luid, owner->gateway);
  }
  for (const auto& [p, o] : learned) deleteRoute(p, o.luid, o.gateway);
}

std::vector<std::string> Network::CaptureDNSServersIntoTunnel(Luid luid,
                                                              const IpAddress& tunnelIPv4,
                                                              const std::vector<IpAddress>& keep) {
  std::vector<std::string> captured;
  auto phys = defaultRoute();
  if (!phys) return captured;
  auto servers = ip_.dnsServers(phys->luid);
  if (!servers) return captured;

  // The gateway is left out because the bypass routes go through it. Addresses are stored in
  // 4-byte form, as the set would take a mapped one for a different key.
  std::set<IpAddress> leaveAlone{phys->gateway.to4()};
  for (const auto& k : keep) {
    if (k.isV4()) leaveAlone.insert(k.to4());
  }
  std::optional<IpPrefix> tunnelNet;
  if (tunnelIPv4.isV4()) tunnelNet = IpPrefix::masked(tunnelIPv4, 24);

  for (const auto& s : *servers) {
    if (!s.isV4()) continue;
    const IpAddress a = s.to4();
    if (a.isLoopback() || a.isLinkLocalUnicast() || a.isUnspecified()) continue;
    if (leaveAlone.count(a) || (tunnelNet && tunnelNet->contains(a))) continue;
    const IpPrefix host = IpPrefix::masked(a, 32);
    deleteRoute(host, luid, zeroV4());
    if (auto st = ip_.createForwardEntry(ForwardRow{luid, host, zeroV4(), 0}); !st) {
      logf(fmt::format("kill switch: DNS capture route {}: {}", a.toString(),
                       st.error().message()));
      continue;
    }
    captured.push_back(a.toString());
  }
  return captured;
}

// This getter and the two below return copies made under the lock, so a caller can read them while
// routes change.
std::vector<IpPrefix> Network::directRoutes() const {
  std::lock_guard lock(mu_);
  return direct_;
}

std::optional<routeOwner> Network::directRouteOwner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

std::map<IpPrefix, routeOwner> Network::learnedRoutes() const {
  std::lock_guard lock(mu_);
  return learned_;
}

}  // namespace wintunnel
