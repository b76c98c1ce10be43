// src/common/process_stats.h
#pragma once

#include <string>

namespace common {

// A short summary of this process for diagnostics lines: its threads and its resident
// memory, "threads=12 mem=48.2MiB" (a figure that cannot be read is left out).
std::string processStatsSummary();

}  // namespace common
