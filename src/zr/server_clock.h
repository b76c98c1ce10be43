// src/zr/server_clock.h
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// The process-wide estimate of the provider's clock: local time plus an offset learned
// from a clock source's HTTP Date header.
std::chrono::system_clock::time_point serverClockNow();
std::int64_t serverClockNowUnix();
bool serverClockFresh();
// Synchronises unless fresh; parallel callers synchronise once. Failure is silent.
void serverClockEnsureSynced();
bool serverClockSyncFrom(const std::string& url);

// The ordered clock-source URLs (a setting; the build supplies the default).
void setClockSources(std::vector<std::string> urls);
std::vector<std::string> clockSources();

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime) → Unix seconds.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

namespace detail {
void serverClockReset();
std::int64_t serverClockOffsetNanos();
}  // namespace detail

}  // namespace zr
