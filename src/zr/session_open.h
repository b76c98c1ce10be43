// src/zr/session_open.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "zr/records.h"
#include "zr/session.h"

namespace zr {

// Marks a failure of the data path after a successful control exchange; only such
// failures make the automatic mode try other transports.
inline const common::ErrorKind ErrDataOpen{"data path failed"};
common::Error dataOpenError(common::Error err);
bool isDataOpenError(const common::Error& err);

inline constexpr auto kAutoBudget = std::chrono::seconds(25);
inline constexpr auto kAutoMinRemaining = std::chrono::seconds(6);

// Negotiates, opens and probes a session; in automatic mode falls back across transports.
Task<common::Result<std::shared_ptr<Session>>> Open(Config cfg);

// One attempt: the session, or the error together with the transport the node chose.
struct OpenAttempt {
  common::Result<std::shared_ptr<Session>> session = common::Error("not attempted");
  std::string transport;
};
Task<OpenAttempt> openProbed(std::string preference, Config cfg);
Task<OpenAttempt> openWithPreference(std::string preference, Config cfg);

// The fallback rules of Open over any attempt function and clock (tests drive both).
using OpenAttemptFunc = std::function<Task<OpenAttempt>(std::string preference)>;
using OpenClockFunc = std::function<std::chrono::steady_clock::time_point()>;
Task<common::Result<std::shared_ptr<Session>>> openWithFallback(std::string preference,
                                                                OpenAttemptFunc attempt,
                                                                OpenClockFunc now);

// The interface MTUs a session may use; 0 from the node means the default.
inline constexpr std::int64_t kMinTunnelMTU = 576;
inline constexpr std::int64_t kMaxTunnelMTU = 65535;
// The data port and tunnel MTU of an "open" answer, before the data path is opened.
common::Status validateDataPath(std::int64_t dataPort, std::int64_t tunnelMTU);

common::Status validateOpenTransport(std::string_view preference, std::string_view nodeTransport);
int negotiatedDataConnCount(const ControlResponse& resp);
ControlRequest buildOpenRequest(const Config& cfg, std::string_view preference);

}  // namespace zr
