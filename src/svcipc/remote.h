// src/svcipc/remote.h
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/options.h"
#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/protocol.h"

// windows.h, where it came first, renames StartService to StartServiceA.
#undef StartService

namespace svcipc {

// The platform's service manager as the link needs it (the SCM on Windows, systemd here).
class ServiceManager {
 public:
  enum class State { Stopped, Running, Pending };
  virtual ~ServiceManager() = default;
  // Reaches the manager itself.
  virtual common::Status Connect() = 0;
  // The service's state; ErrServiceNotInstalled when there is no such service.
  virtual common::Result<State> Query() = 0;
  // Starts it; a service already running, or one this user may not start, is no error here.
  virtual common::Status Start() = 0;
};

inline constexpr auto kPingTimeout = std::chrono::seconds(5);
inline constexpr auto kCancelTimeout = std::chrono::seconds(5);
inline constexpr auto kReleaseTimeout = std::chrono::seconds(20);
inline constexpr auto kCancelGrace = std::chrono::seconds(15);
inline constexpr auto kStartWait = std::chrono::seconds(10);

common::Status Ping(const Dialer& dial);
common::Status StartService(std::stop_token ctx, const Dialer& dial, std::chrono::steady_clock::duration wait,
                            ServiceManager& manager);
common::Status RunRemote(std::stop_token ctx, const Dialer& dial, const std::string& holdID,
                         const client::Options& options);

common::Result<Message> roundTrip(const Dialer& dial, std::string_view op, std::string_view runID,
                                  std::string_view holdID, const std::optional<RunOptions>& options,
                                  std::chrono::steady_clock::duration timeout);
common::Result<Message> exchange(Conn& conn, std::string_view op, std::string_view runID, std::string_view holdID,
                                 const std::optional<RunOptions>& options);
common::Status writeRequest(Conn& conn, std::string_view op, std::string_view runID, std::string_view holdID,
                            const std::optional<RunOptions>& options);

}  // namespace svcipc
