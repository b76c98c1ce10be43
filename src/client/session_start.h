// src/client/session_start.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "client/options.h"
#include "common/error.h"
#include "zr/records.h"
#include "zr/session.h"
#include "zr/session.h"

namespace client {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The MTU a run uses when the node names none.
inline constexpr int kDefaultMTU = 1360;
// QUIC datagrams carry at most this much of a tunnel packet.
inline constexpr int kQUICDatagramMTU = zr::kQUICDatagramMTU;

// A started session and the MTU the adapter gets.
struct RunSession {
  std::shared_ptr<zr::Session> session;
  int mtu = 0;
};

// The common start of every run: profile, block check, node choice, open with the node's
// fallback entry points, provider rules, MTU and one probe of the data path.
Task<common::Result<RunSession>> openRunSession(std::stop_token ctx, bool ipv6Capable,
                                                AdapterHold* hold, EventFunc event,
                                                Options options);

Task<common::Result<std::shared_ptr<zr::Session>>> openControlSession(std::string preferredNodeID,
                                                                      AdapterHold* hold,
                                                                      EventFunc event, zr::Config cfg,
                                                                      zr::Profile profile);

struct StartupProfile {
  zr::Profile profile;
  bool fromCache = false;
};
Task<common::Result<StartupProfile>> startupProfile(std::optional<zr::Profile> cached,
                                                    EventFunc event, zr::Config cfg);
Task<common::Result<zr::Profile>> fetchStartupProfile(EventFunc event, zr::Config cfg);

bool cachedProfileUsable(const zr::Profile& p);
common::Status ensureProfileAllowed(const zr::Profile& p);
void emitProfile(const ProfileFunc& callback, const EventFunc& event, const zr::Profile& p);
void logProfile(const EventFunc& event, const zr::Profile& p);

// The hold's dial address (when it has one) and a host route that keeps it outside the
// tunnel. Without a hold the Config comes back unchanged.
zr::Config dialViaHold(AdapterHold* hold, const EventFunc& event, zr::Config cfg);

// Time since start, rounded to the millisecond, in the compact duration form.
std::string elapsedText(std::chrono::steady_clock::time_point start);
std::string elapsedText(std::chrono::steady_clock::duration elapsed);

// The tunnel MTU of a session: its own, or the default; capped on QUIC datagrams.
int effectiveMTU(int tunnelMTU, bool quicDatagrams);

}  // namespace client
