// src/app/series.h
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/options.h"
#include "common/error.h"

namespace client {
class AdapterHold;
}

namespace app {

// One full-tunnel attempt of a series (the privileged service or this process).
using TunnelRunner = std::function<common::Status(std::stop_token, client::Options)>;
// Without a service link: the tunnel runs here when the process may configure the network.
common::Status runTunnelInProcess(std::stop_token ctx, client::Options options, bool administrator);

// The time of the series: now, and a wait that ends early (false) when stop is requested.
struct SeriesClock {
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  Sleep sleep;  // the real wait when empty
};

// The transport named in a "Connected:" line (its first key=value word with a transport
// key), else the preference when it is a transport, else "auto".
std::string connectedTransport(std::string_view line, std::string_view preference);

// The "zr:stats" payload for a report, timed from the start of the attempt.
std::string statsPayload(const client::Stats& s, std::chrono::steady_clock::duration sinceAttemptStart);

}  // namespace app
