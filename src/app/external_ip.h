// src/app/external_ip.h
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace app {

// The services of this build, in the order they are asked.
std::vector<std::string> externalIPServices();

// The public address as the services see it: each is asked in turn within one overall
// budget; the first 2xx answer with a non-blank body (first 128 bytes, trimmed) wins.
common::Result<std::string> lookupExternalIP(const std::vector<std::string>& services,
                                             std::chrono::milliseconds budget = std::chrono::seconds(4));

}  // namespace app
