// Default route, single bypass routes and the DNS-learned route table.
#include <array>
#include <map>
#include <optional>

#include "common/text.h"
#include "wintunnel/network.h"

namespace wintunnel {

namespace {

// A decimal number of 1 to maxDigits digits without sign or leading zero, at most max.
std::optional<int> strictDecimal(std::string_view s, std::size_t maxDigits, int max) {
  // The digit cap also bounds the arithmetic: three digits reach 999 at most, so v cannot overflow
  // before it is compared with max. An empty text, as between the dots of "1..2.3", is refused
  // here.
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

// Only the dotted IPv4 form with an optional decimal length: a sign or a leading zero in
// the length ("/-0", "/08") or an IPv6 text that maps an IPv4 address is not a route, so
// nothing but the plain form can turn into a default route via the physical gateway.
std::optional<IpPrefix> routePrefix(std::string_view text) {
  const std::string_view s = common::trimSpace(text);
  const auto slash = s.find('/');
  std::string_view addr = s.substr(0, slash);
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const auto dot = addr.find('.');
    // The dot must be missing for the fourth octet and only there: "10.0.0" fails at i = 2 because
    // no dot is left, "1.2.3.4.5" fails at i = 3 because one is.
    if ((dot == std::string_view::npos) != (i == octets.size() - 1)) return std::nullopt;
    auto octet = strictDecimal(addr.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*octet);
    addr = dot == std::string_view::npos ? std::string_view() : addr.substr(dot + 1);
  }
  // A bare address is a host route of length 32. A slash with nothing after it is refused, since
  // strictDecimal takes no empty text.
  int length = 32;
  if (slash != std::string_view::npos) {
    auto bits = strictDecimal(s.substr(slash + 1), 2, 32);
    if (!bits) return std::nullopt;
    length = *bits;
  }
  return IpPrefix::masked(IpAddress::v4(octets[0], octets[1], octets[2], octets[3]), length);
}

common::Result<Network::PhysicalRoute> Network::defaultRoute() {
  auto table = ip_.forwardTable(Family::IPv4);
  if (!table) return common::Wrap(std::move(table).error(), "read IPv4 routing table: {}");
  // Windows ranks routes by their metric plus their interface's: the route's alone would pick
  // a slow link whose route happens to carry the lower number.
  std::map<Luid, std::uint64_t> interfaceMetric;
  const auto effective = [&](const ForwardRow& row) {
    auto [it, fresh] = interfaceMetric.try_emplace(row.luid, 0);
    if (fresh) {
      if (auto e = ip_.getIpInterfaceEntry(row.luid, Family::IPv4)) it->second = e->metric;
    }
    return std::uint64_t{row.metric} + it->second;
  };
  const ForwardRow* best = nullptr;
  std::uint64_t bestMetric = 0;
  for (const auto& row : *table) {
    if (row.destination.length != 0) continue;
    if (row.nextHop.empty() || row.nextHop.isUnspecified()) continue;
    const std::uint64_t m = effective(row);
    if (!best || m < bestMetric) {
      best = &row;
      bestMetric = m;
    }
  }
  if (!best) return common::Error("no IPv4 default route with a gateway");
  return PhysicalRoute{best->luid, best->nextHop.to4()};
}

// Any failure becomes a default-constructed value, so the reason is lost to the caller.
DefaultRoute Network::DefaultRoutePath() {
  auto r = defaultRoute();
  if (!r) return {};
  return DefaultRoute{r->luid, r->gateway.toString(), true};
}

// The status is dropped on purpose: addRouteVia calls this before it knows whether such an entry
// exists.
void Network::deleteRoute(const IpPrefix& prefix, Luid luid, const IpAddress& nextHop) {
  (void)ip_.deleteForwardEntry(ForwardRow{luid, prefix, nextHop, 0});
}

// Clearing an entry with the same prefix, interface and gateway first lets a repeated add succeed
// instead of colliding with its own earlier route.
common::Status Network::addRouteVia(const IpPrefix& prefix, Luid luid, const IpAddress& gateway) {
  deleteRoute(prefix, luid, gateway);
  return ip_.createForwardEntry(ForwardRow{luid, prefix, gateway, 0});
}

common::Status Network::AddDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
  // Text that is no plain IPv4 route counts as success and changes nothing; a missing default
  // route, below, is an error.
  if (!prefix) return {};
  auto phys = defaultRoute();
  if (!phys) return std::move(phys).error();
  return addRouteVia(*prefix, phys->luid, phys->gateway);
}

common::Status Network::RemoveDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
  if (!prefix) return {};
  auto phys = defaultRoute();
  if (!phys) return {};
  return ip_.deleteForwardEntry(ForwardRow{phys->luid, *prefix, phys->gateway, 0});
}

common::Status Network::AddLearnedDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
  if (!prefix) return {};
  auto phys = defaultRoute();
  if (!phys) return std::move(phys).error();
  if (auto st = addRouteVia(*prefix, phys->luid, phys->gateway); !st) return st;
  // The lock covers only the table, not the system calls above, and a route that failed to install
  // is never recorded.
  std::lock_guard lock(mu_);
  // Remembers the interface and gateway used, so that removal still hits this entry after the
  // default route has changed.
  learned_[*prefix] = routeOwner{phys->luid, phys->gateway};
  return {};
}

common::Status Network::RemoveLearnedDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
  if (!prefix) return {};
  // The owner is copied out and erased under the lock, then the route is deleted outside it. Of
  // two concurrent removals only one finds the entry; the other returns success.
  std::optional<routeOwner> owner;
  {
    std::lock_guard lock(mu_);
    if (auto it = learned_.find(*prefix); it != learned_.end()) {
      owner = it->second;
      learned_.erase(it);
    }
  }
  if (!owner) return {};
  return ip_.deleteForwardEntry(ForwardRow{owner->luid, *prefix, owner->gateway, 0});
}

}  // namespace wintunnel
