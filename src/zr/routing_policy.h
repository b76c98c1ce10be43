// src/zr/routing_policy.h
#pragma once

#include <string>
#include <vector>

#include "zr/records.h"

namespace zr {

// The addresses and prefixes the provider routes outside the tunnel, as texts: DirectIPs,
// then the IP lists of the direct rules; trimmed, lower-cased, without blanks or repeats.
std::vector<std::string> DirectIPRoutes(const RoutingPolicy& policy);

}  // namespace zr
