// src/client/splittunnel.h
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.h"

namespace client {

// Which applications' traffic should use the tunnel. For now only the census reads it.
struct SplitTunnelPolicy {
  std::string mode;            // "all", "selected" or "excluded"
  std::set<std::string> full;  // listed paths, lower-cased and trimmed
  std::set<std::string> base;  // their file names

  // The exact path or any executable of a listed file name.
  bool listed(std::string_view executable) const;
  bool ShouldTunnel(std::string_view executable) const;
};

SplitTunnelPolicy NewSplitTunnelPolicy(std::string_view mode, const std::vector<std::string>& apps);

// The file name: after the last "\" or "/", lower-cased and trimmed.
std::string winBase(std::string_view path);

// One census line: the busiest executables first, "*" for those the policy tunnels.
std::string splitCensusLine(const std::map<std::string, int>& census, const SplitTunnelPolicy& policy);

// When the census lines are written. `wait` returns false when stop came first; empty:
// the real clock.
struct CensusSchedule {
  std::chrono::milliseconds first{10000};
  std::chrono::milliseconds every{60000};
  std::function<bool(std::stop_token, std::chrono::milliseconds)> wait;
};

// With a selective mode and listed apps, tracks flows and logs the census until runCtx ends
// or the returned stop function runs (it also closes the tracker). Never fails the run.
std::function<void()> startSplitTunnelTracker(std::stop_token runCtx, EventFunc event, const Options& options,
                                              CensusSchedule schedule = {});

}  // namespace client
