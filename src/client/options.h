// src/client/options.h
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zr/records.h"

namespace client {

class AdapterHold;

// One traffic report.
struct Stats {
  std::chrono::system_clock::time_point StartedAt;
  std::uint64_t UploadedBytes = 0;
  std::uint64_t DownloadedBytes = 0;
  double UploadBps = 0;
  double DownloadBps = 0;
  std::string TunnelIPv6;
  std::string ServerIPv4;
  std::string TunnelIPv4;
};

// A log line of the run, already formatted (the engine formats with fmt).
using EventFunc = std::function<void(std::string_view line)>;
using StatsFunc = std::function<void(const Stats&)>;
using ProfileFunc = std::function<void(const zr::Profile&)>;

// What the caller gives one run; passed by value.
struct Options {
  std::string ConnectionString;
  std::string AdapterName;
  std::string PreferredNodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  std::vector<std::string> DNSServers;
  bool UseServerRouting = false;
  bool ClientDirectCoreEnabled = false;
  bool ClientDirectTCPEnabled = false;
  bool TorrentBypassEnabled = false;
  std::string SplitTunnelMode;
  std::vector<std::string> SplitTunnelApps;
  std::optional<zr::Profile> CachedProfile;
  std::shared_ptr<AdapterHold> KillSwitch;
  // The per-app census counts only processes this accepts (the service: the requester's own);
  // empty: every process.
  std::function<bool(std::uint32_t processID)> CensusProcessFilter;
  EventFunc Event;
  StatsFunc Stats;
  ProfileFunc Profile;
};

// Formats one line and hands it to the event callback (which may be empty).
template <typename... Args>
void logEvent(const EventFunc& event, fmt::format_string<Args...> f, Args&&... args) {
  if (event) event(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace client
