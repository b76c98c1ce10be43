// src/client/provider_rules.h
#pragma once

#include <cstddef>
#include <utility>

#include "client/options.h"
#include "zr/records.h"
#include "zr/session.h"

namespace client {

bool isDirectRule(const zr::RouteRule& rule);
// (domains, addresses) the provider sends outside the tunnel.
std::pair<std::size_t, std::size_t> directRuleCounts(const zr::RoutingPolicy& policy);
// The policy without anything that leaves the tunnel; the DNS servers stay.
zr::RoutingPolicy withoutProviderRules(const zr::RoutingPolicy& policy);
// Strips the provider's direct rules from the session unless all three switches are on.
void applyProviderRulesToggle(zr::Session* session, const EventFunc& event, const Options& options);

}  // namespace client
