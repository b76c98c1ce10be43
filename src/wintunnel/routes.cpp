// Default route, single bypass routes and the DNS-learned route table.
#include <charconv>

#include "common/text.h"
#include "wintunnel/network.h"

namespace wintunnel {

std::optional<IpPrefix> routePrefix(std::string_view text) {
  auto s = std::string(common::trimSpace(text));
  if (s.empty()) return std::nullopt;
  const auto slash = s.find('/');
  if (slash == std::string::npos) {
    auto a = IpAddress::parse(s);
    if (!a || !a->isV4()) return std::nullopt;
    return IpPrefix::masked(*a, 32);
  }
  const std::string_view bits = std::string_view(s).substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int length = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), length);
  if (ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;
  // Only the dotted form: a prefix written in IPv6 notation is an IPv6 prefix.
  if (s.substr(0, slash).find(':') != std::string::npos) return std::nullopt;
  auto a = IpAddress::parse(s.substr(0, slash));
  if (!a || !a->isV4() || length < 0 || length > 32) return std::nullopt;
  return IpPrefix::masked(*a, length);
}

common::Result<Network::PhysicalRoute> Network::defaultRoute() {
  auto table = ip_.forwardTable(Family::IPv4);
  if (!table) return common::Wrap(std::move(table).error(), "read IPv4 routing table: {}");
  const ForwardRow* best = nullptr;
  for (const auto& row : *table) {
    if (row.destination.length != 0) continue;
    if (row.nextHop.empty() || row.nextHop.isUnspecified()) continue;
    if (!best || row.metric < best->metric) best = &row;
  }
  if (!best) return common::Error("no IPv4 default route with a gateway");
  return PhysicalRoute{best->luid, best->nextHop.to4()};
}

DefaultRoute Network::DefaultRoutePath() {
  auto r = defaultRoute();
  if (!r) return {};
  return DefaultRoute{r->luid, r->gateway.toString(), true};
}

void Network::deleteRoute(const IpPrefix& prefix, Luid luid, const IpAddress& nextHop) {
  (void)ip_.deleteForwardEntry(ForwardRow{luid, prefix, nextHop, 0});
}

common::Status Network::addRouteVia(const IpPrefix& prefix, Luid luid, const IpAddress& gateway) {
  deleteRoute(prefix, luid, gateway);
  return ip_.createForwardEntry(ForwardRow{luid, prefix, gateway, 0});
}

common::Status Network::AddDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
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
  std::lock_guard lock(mu_);
  learned_[*prefix] = routeOwner{phys->luid, phys->gateway};
  return {};
}

common::Status Network::RemoveLearnedDirectRoute(std::string_view text) {
  auto prefix = routePrefix(text);
  if (!prefix) return {};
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
