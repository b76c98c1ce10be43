// src/app/tunnel_service.cpp
#include "app/tunnel_service.h"

#include <map>
#include <mutex>

#include "client/killswitch.h"
#include "client/tunnel.h"

namespace app {

namespace {

// Keyed by the hold's control block, which outlives the hold while an entry names it, so a
// new hold never inherits a forgotten one's ID.
using HoldKey = std::weak_ptr<client::AdapterHold>;
// Guards the map below and is released before OnRelease or a round trip is called, so a slow
// service never holds up another series' lookup.
std::mutex holdsMu;
std::map<HoldKey, std::string, std::owner_less<HoldKey>>& holdIDs() {
  // Allocated once and left in place, so a release callback that runs during static destruction
  // still finds a live map.
  static auto* m = new std::map<HoldKey, std::string, std::owner_less<HoldKey>>();
  return *m;
}

}  // namespace

std::string remoteHoldID(const std::shared_ptr<client::AdapterHold>& hold, const svcipc::Dialer& dial) {
  if (!hold) return "";
  std::string id;
  {
    std::lock_guard lock(holdsMu);
    auto [it, inserted] = holdIDs().try_emplace(HoldKey(hold), svcipc::newID());
    // A later attempt of the series leaves here with the first ID, which also keeps the release
    // callback registered once per hold.
    if (!inserted) return it->second;
    id = it->second;
  }
  HoldKey key = hold;
  // Captures the weak key instead of hold, so the callback does not own the object it is
  // registered on.
  hold->OnRelease([key, id, dial] {
    {
      std::lock_guard lock(holdsMu);
      holdIDs().erase(key);
    }
    (void)svcipc::roundTrip(dial, "release_hold", "", id, std::nullopt, svcipc::kReleaseTimeout);
  });
  return id;
}

bool seriesUsesService(const std::shared_ptr<client::AdapterHold>& hold) {
  if (!hold) return false;
  std::lock_guard lock(holdsMu);
  return holdIDs().contains(HoldKey(hold));
}

std::pair<bool, common::Status> runTunnelViaService(std::stop_token ctx, const client::Options& options,
                                                   const ServiceLink& link) {
  common::Status st = svcipc::Ping(link.dial);
  // Only "not running" leads to a start; another ping failure becomes the attempt's result.
  if (!st && common::Is(st.error(), svcipc::ErrServiceNotRunning)) {
    st = link.manager ? svcipc::StartService(ctx, link.dial, svcipc::kStartWait, *link.manager)
                      : common::Status(svcipc::ErrServiceNotInstalled);
    if (!st && common::Is(st.error(), svcipc::ErrServiceNotInstalled)) {
      const bool admin = link.isAdministrator && link.isAdministrator();
      // The one way to an in-process run: no service, an administrator, and no ID yet for this
      // hold. Once a series has an ID it stays with the service.
      if (admin && !seriesUsesService(options.KillSwitch)) return {false, {}};
      return {true, common::Wrap(std::move(st).error(),
                                 "{}: переустановите приложение (права администратора понадобятся один раз, при "
                                 "установке) или запустите его от имени администратора")};
    }
  }
  if (!st) return {true, st};
  // Checked before remoteHoldID, so a canceled first attempt registers no hold.
  if (ctx.stop_requested()) return {true, common::Error(common::ErrCanceled)};
  return {true, svcipc::RunRemote(ctx, link.dial, remoteHoldID(options.KillSwitch, link.dial), options)};
}

common::Status runDesktopTunnel(std::stop_token ctx, client::Options options, const ServiceLink& link) {
  auto [handled, st] = runTunnelViaService(ctx, options, link);
  if (handled) return st;
  return client::RunWithOptions(ctx, std::move(options));
}

}  // namespace app
