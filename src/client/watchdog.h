// src/client/watchdog.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "client/options.h"
#include "client/packet_queue.h"
#include "wintunnel/network.h"
#include "zr/session.h"

namespace client {

inline constexpr auto kWatchdogTick = std::chrono::seconds(3);
inline constexpr auto kKeepAliveAfter = std::chrono::seconds(12);
inline constexpr auto kSilentAfter = std::chrono::seconds(30);

// The decisions of the liveness watchdog, one tick at a time, over times the caller gives.
class LivenessWatch {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  struct Activity {
    SysTime lastReceive{};  // zero: never
    SysTime lastSend{};
  };
  struct Counters {
    int liveLanes = 0;
    int dataLanes = 0;
    std::uint64_t badFrames = 0;
  };
  struct Action {
    bool keepAlive = false;
    std::optional<std::string> log;
    std::optional<common::Error> report;  // ends the session
  };

  explicit LivenessWatch(const wintunnel::DefaultRoute& reference);
  Action tick(const wintunnel::DefaultRoute& current, const Activity& activity, const Counters& counters,
              SysTime now);

 private:
  wintunnel::DefaultRoute reference_;
  int changes_ = 0;
  SysTime lastKeepAlive_{};
};

using RouteReader = std::function<wintunnel::DefaultRoute()>;

// Ends a session whose network path changed or whose data path fell silent: logs, offers
// the report without waiting, closes the session and returns.
boost::asio::awaitable<void> tunnelLivenessWatchdog(std::stop_token stop, std::shared_ptr<zr::Session> session,
                                                    EventFunc event, ReportQueue& reports,
                                                    RouteReader readRoute = wintunnel::DefaultRoutePath);

}  // namespace client
