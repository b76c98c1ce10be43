// src/client/provider_rules.cpp
#include "client/provider_rules.h"

#include "common/text.h"
#include "zr/routing_policy.h"

namespace client {

// Finds the provider rules that send traffic outside the tunnel and removes them from a session. A
// rule counts as direct by its outbound tag, ignoring case and surrounding spaces. Unless the
// three routing switches are on, the session's policy is replaced by a rebuilt copy.
bool isDirectRule(const zr::RouteRule& rule) {
  return common::equalFold(common::trimSpace(rule.OutboundTag), "direct");
}

std::pair<std::size_t, std::size_t> directRuleCounts(const zr::RoutingPolicy& policy) {
  std::size_t domains = policy.DirectDomains.size();
  for (const auto& r : policy.Rules) {
    if (isDirectRule(r)) domains += r.Domain.size();
  }
  return {domains, zr::DirectIPRoutes(policy).size()};
}

// Builds a new policy from chosen fields, so DirectDomains and ProxyDomains drop out by not being
// copied; a field that must survive has to be added here.
zr::RoutingPolicy withoutProviderRules(const zr::RoutingPolicy& policy) {
  zr::RoutingPolicy out;
  out.Version = policy.Version;
  out.DomainStrategy = policy.DomainStrategy;
  out.DNSServers = policy.DNSServers;
  for (const auto& r : policy.Rules) {
    if (!isDirectRule(r)) out.Rules.push_back(r);
  }
  zr::PrepareMatchers(out);
  return out;
}

void applyProviderRulesToggle(zr::Session* session, const EventFunc& event, const Options& options) {
  if (!session) return;
  if (options.UseServerRouting && options.ClientDirectCoreEnabled && options.ClientDirectTCPEnabled) return;
  // Counted before the next line overwrites the policy, since the log reports what was removed.
  const auto [domains, addresses] = directRuleCounts(session->Routing);
  session->Routing = withoutProviderRules(session->Routing);
  logEvent(event,
           "Правила провайдера выключены: прямой выход не применяется (доменов {}, адресов {}) — весь "
           "трафик в туннель",
           domains, addresses);
}

}  // namespace client
