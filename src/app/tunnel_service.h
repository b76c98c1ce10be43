// src/app/tunnel_service.h
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "client/options.h"
#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/remote.h"

namespace client {
class AdapterHold;
}

namespace app {

// How this process reaches the privileged tunnel service.
struct ServiceLink {
  svcipc::Dialer dial;
  std::shared_ptr<svcipc::ServiceManager> manager;
  std::function<bool()> isAdministrator;
};

// One full-tunnel attempt: in the service when it answers (started when installed but
// stopped), in this process when it is not installed and this process may run it.
common::Status runDesktopTunnel(std::stop_token ctx, client::Options options, const ServiceLink& link);
// (handled, result): not handled means the tunnel is to run in this process.
std::pair<bool, common::Status> runTunnelViaService(std::stop_token ctx, const client::Options& options,
                                                   const ServiceLink& link);
// The ID the service keeps the hold's adapter under: the same for every attempt of the
// series; releasing the hold tells the service ("release_hold" over dial). "" without a hold.
std::string remoteHoldID(const std::shared_ptr<client::AdapterHold>& hold, const svcipc::Dialer& dial);
// True when an earlier attempt of the hold's series ran in the service.
bool seriesUsesService(const std::shared_ptr<client::AdapterHold>& hold);

}  // namespace app
