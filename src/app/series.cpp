// src/app/series.cpp
#include "app/series.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/conversions.h"
#include "app/device_id.h"
#include "app/diagnostics.h"
#include "app/error_codes.h"
#include "app/links.h"
#include "app/tunnel_service.h"
#include "authority/authority.h"
#include "client/killswitch.h"
#include "client/proxy_run.h"
#include "client/tunnel.h"
#include "common/json.h"
#include "common/text.h"
#include "profiledb/normalize.h"
#include "profiledb/records_json.h"
#include "profiledb/store.h"
#include "zr/quic_carrier.h"
#include "zr/session_cipher.h"
#include "zr/settings.h"

namespace app {

namespace {

// Runs one connection series: a background thread that starts the tunnel, waits and starts it
// again until a stop, a final error or a changed profile ends it. Connect checks the request,
// registers the series through beginSeries and moves a Series object into the thread, where
// runSeries loops over attempts. The tunnel reports through callbacks that become page events and
// also set the atomics the loop uses to decide on a retry. Registration state such as cancel_ is
// guarded by mu_, the thread object by seriesThreadMu_.
constexpr auto kFirstDelay = std::chrono::seconds(1);
constexpr auto kMaxDelay = std::chrono::seconds(8);
constexpr auto kStableConnection = std::chrono::seconds(30);

bool isTransportWord(std::string_view w) {
  return w == "ws" || w == "tcp" || w == "udp" || w == "quic" || w == "https";
}

// A connected state over QUIC gives {"state":"connected","transport":"quic"}; without a transport
// that key is left out.
std::string statusPayload(std::string_view state, std::string_view transport = {}) {
  common::JsonWriter w;
  w.beginObject().field("state", std::string(state));
  if (!transport.empty()) w.field("transport", std::string(transport));
  w.endObject();
  return w.str();
}

// emitEvent takes a JSON value, so plain text has to be quoted and escaped first.
std::string jsonString(std::string_view s) {
  common::JsonWriter w;
  w.value(s);
  return w.str();
}

std::string selectionChanged(std::string_view what) {
  return fmt::format("{}: {}", codes::kSelectionChanged, what);
}

// The profile id as the diagnostics show it: without the token part.
std::string profileIDForLog(std::string_view id) {
  std::string s(common::trimSpace(id));
  // Cuts at the last '@', so "token@host:443" is logged as "host:443" and an '@' inside the token
  // does not leak part of it.
  if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
  return s;
}

bool defaultSleep(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so only the timeout or a stop ends the wait. True means the
  // full pause passed; false tells the caller to give up.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// The client's hold as the series field keeps it.
class EngineHold : public SeriesHold {
 public:
  explicit EngineHold(std::shared_ptr<client::AdapterHold> h) : h_(std::move(h)) {}
  // The hold is shared with the client options, so releasing it here acts on the same object the
  // tunnel uses.
  void Release() override { h_->Release(); }

 private:
  std::shared_ptr<client::AdapterHold> h_;
};

}  // namespace

common::Status runTunnelInProcess(std::stop_token ctx, client::Options options, bool administrator) {
  // The error carries ErrServiceNotInstalled, which runSeries treats as final, so missing rights
  // do not lead to a retry loop.
  if (!administrator) {
    return common::Wrap(common::Error(svcipc::ErrServiceNotInstalled),
                        "{}: переустановите приложение (права администратора понадобятся один раз, при "
                        "установке) или запустите его от имени администратора");
  }
  return client::RunWithOptions(ctx, std::move(options));
}

// Takes the first key=value word whose key is a transport: "Connected: node=a QUIC=b" gives
// "quic", and the value is ignored. Without one it falls back to the preference if that names a
// transport, else to "auto".
std::string connectedTransport(std::string_view line, std::string_view preference) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    const std::string_view word = line.substr(i, j - i);
    i = j;
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = common::toLower(common::trimSpace(word.substr(0, eq)));
    if (isTransportWord(key)) return key;
  }
  const std::string pref = common::toLower(common::trimSpace(preference));
  return isTransportWord(pref) ? pref : "auto";
}

// The duration is counted from the start of the attempt, not from StartedAt, which is sent
// separately.
std::string statsPayload(const client::Stats& s, std::chrono::steady_clock::duration sinceAttemptStart) {
  common::JsonWriter w;
  w.beginObject()
      .field("duration", common::formatDuration(sinceAttemptStart))
      .field("download", s.DownloadedBytes)
      .field("upload", s.UploadedBytes)
      .field("downBps", s.DownloadBps)
      .field("upBps", s.UploadBps)
      .field("startedAt", common::formatRFC3339Nano(s.StartedAt))
      .field("ipv6", s.TunnelIPv6)
      .field("serverIp", s.ServerIPv4)
      .field("localIp", s.TunnelIPv4)
      .endObject();
  return w.str();
}

std::string App::seriesState() {
  std::lock_guard lock(mu_);
  // A set cancel_ marks a registered series; runSeries clears it at the end, which turns the
  // answer to "disconnected".
  return cancel_ ? seriesMode_ : std::string("disconnected");
}

void App::awaitSeries() {
  std::lock_guard lock(seriesThreadMu_);
  // Joins with the mutex held, so it must not be called from the series thread, which would wait
  // for itself.
  if (seriesThread_.joinable()) seriesThread_.join();
}

bool App::autoReconnectEnabled(const ConnectRequest& request) {
  auto p = profileForRequest(request);
  // A connection without a stored profile has no setting to consult and reconnects.
  if (!p) return true;
  return profiledb::NormalizeClientRoutingSettings(p->ClientRouting).AutoReconnectEnabled;
}

common::Status App::Connect(const ConnectRequest& req) {
  const std::string server(common::trimSpace(req.Server));
  const std::string token(common::trimSpace(req.SecretKey));
  if (server.empty() || token.empty()) return common::Error(profiledb::ErrServerTokenRequired);
  // A new connection tries QUIC datagrams again wherever earlier ones gave up on them.
  zr::ResetQUICDatagramUnfit();
  const std::uint64_t notedStopGen = stopGeneration();
  if (auto st = authority::RequireAuthorizedServerWithClient(server, http()); !st) return st;

  ConnectRequest request = req;
  auto profile = profileForRequest(request);
  if (!request.ProfileID.empty() && (!profile || profile->ID != request.ProfileID)) {
    return common::Error("profile not found");
  }
  profiledb::ClientRoutingSettings settings = profiledb::defaultClientRoutingSettings();
  if (profile) {
    settings = profiledb::NormalizeClientRoutingSettings(profile->ClientRouting);
    const std::string wanted(common::trimSpace(request.NodeID));
    const std::string stored(common::trimSpace(profile->SelectedNodeID));
    if (!wanted.empty() && !common::equalFold(wanted, stored)) {
      return common::Error(selectionChanged("selected node changed; retry connection"));
    }
    if (wanted.empty()) request.NodeID = profile->SelectedNodeID;
    if (auto st = validateProfileTransportSelection(request.NodeID, settings.TransportPreference, *profile); !st) {
      return st;
    }
  }

  auto stop = std::make_shared<std::stop_source>();
  auto started = beginSeries(notedStopGen, [stop] { stop->request_stop(); });
  if (!started) return {};
  emit("zr:status", statusPayload("connecting"));
  appendLocalDiagnostic("connect requested server={} node={} profile={} mode={}", normalizeServer(server),
                        common::trimSpace(request.NodeID), profileIDForLog(request.ProfileID), started->mode);

  std::shared_ptr<client::AdapterHold> hold;
  const bool killSwitch = opts_.killSwitch ? *opts_.killSwitch : GetKillSwitch();
  if (started->mode == "vpn" && killSwitch) {
    hold = std::make_shared<client::AdapterHold>();
    hold->SetAllowLAN(GetAllowLAN());
    appendLocalDiagnostic("kill switch armed for this connection");
  }
  setSeriesHold(hold ? std::make_shared<EngineHold>(hold) : nullptr);

  Series s;
  s.request = std::move(request);
  s.server = server;
  s.token = token;
  s.profile = profile;
  s.settings = std::move(settings);
  s.mode = started->mode;
  s.stop = stop;
  s.runID = started->runID;
  s.hold = std::move(hold);
  std::lock_guard lock(seriesThreadMu_);
  // The previous series has ended its registration; its last steps are quick.
  if (seriesThread_.joinable()) seriesThread_.join();
  ++seriesTasks_;
  seriesThread_ = std::thread([this, s = std::move(s)]() mutable {
    runSeries(std::move(s));
    --seriesTasks_;
  });
  return {};
}

void App::runSeries(Series s) {
  const std::stop_token ctx = s.stop->get_token();
  const SeriesClock& clock = opts_.seriesClock;
  const auto sleep = clock.sleep ? clock.sleep : SeriesClock::Sleep(defaultSleep);
  std::atomic<bool> connectedOnce{false};
  std::atomic<std::int64_t> connectedAt{0};  // steady ticks; 0 = not connected this attempt
  std::atomic<std::int64_t> attemptStart{0};
  const auto ticks = [](std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); };

  std::shared_ptr<ProxyRuntime> runtime;
  bool skipAttempts = false;
  if (s.mode == "proxy") {
    auto started = startProxyRuntime(ctx, s.runID);
    if (started) {
      runtime = std::move(*started);
    } else {
      skipAttempts = true;
      if (!common::Is(started.error(), ErrSeriesCancelledDuringStart)) {
        appendLocalDiagnostic("proxy mode start failed: {}", started.error().message());
        emit("zr:error", jsonString(started.error().message()));
      }
    }
  } else {
    recoverLeftoverSystemProxy("connect vpn");
  }

  if (!skipAttempts) {
    client::Options o;
    o.AdapterName = "ZR";
    o.ClientVersion = std::string(zr::kClientVersion);
    o.TransportPreference = s.settings.TransportPreference;
    o.DNSServers = s.settings.DNSServers();
    o.UseServerRouting = s.settings.UseServerRouting;
    o.ClientDirectCoreEnabled = s.settings.ClientDirectCoreEnabled;
    o.ClientDirectTCPEnabled = s.settings.ClientDirectTCPEnabled;
    o.TorrentBypassEnabled = s.settings.TorrentBypassEnabled;
    o.SplitTunnelMode = s.settings.SplitTunnelMode;
    o.SplitTunnelApps = s.settings.SplitTunnelApps;
    o.KillSwitch = s.hold;
    std::string server = s.server;
    while (server.ends_with('/')) server.pop_back();
    if (server.starts_with("vpn://")) server.erase(0, 6);
    o.ConnectionString = "vpn://" + server + "/" + s.token;
    o.Event = [&, this](std::string_view line) {
      appendLocalDiagnostic("{}", line);
      emit("zr:log", jsonString(line));
      if (line.starts_with("Connected:")) {
        connectedOnce = true;
        connectedAt = ticks(clock.now());
        if (!ctx.stop_requested()) {
          emit("zr:status", statusPayload("connected", connectedTransport(line, s.settings.TransportPreference)));
        }
      }
    };
    o.Stats = [&, this](const client::Stats& st) {
      const auto since = clock.now().time_since_epoch() - std::chrono::steady_clock::duration(attemptStart.load());
      emit("zr:stats", statsPayload(st, since));
    };
    o.Profile = [&, this](const zr::Profile& p) {
      auto saved = db().SaveProfileResult(s.server, s.token, profileInfo(p));
      if (!saved.status) return;
      emit("zr:profile", profiledb::encodeProfile(saved.profile));
      emit("zr:profiles", encodeProfiles(visibleProfiles()));
    };

    TunnelRunner runner = opts_.ports.runDesktopTunnel;
    if (runtime) {
      auto runProxy = opts_.ports.runProxy ? opts_.ports.runProxy : client::RunProxy;
      runner = [runtime, runProxy](std::stop_token c, client::Options opts) {
        client::ProxyAttach attach = [runtime](userstack::Stack& stack, const client::ProxyRoutingLists& lists) {
          return runtime->server->Attach(stack, lists);
        };
        return runProxy(c, std::move(attach), std::move(opts));
      };
    }
    if (!runner && opts_.ports.serviceDialer) {
      runner = [link = ServiceLink{opts_.ports.serviceDialer, opts_.ports.serviceManager, opts_.ports.isAdministrator}](
                   std::stop_token c, client::Options opts) { return runDesktopTunnel(c, std::move(opts), link); };
    }
    if (!runner) {
      runner = [this](std::stop_token c, client::Options opts) {
        const bool admin = opts_.ports.isAdministrator && opts_.ports.isAdministrator();
        return runTunnelInProcess(c, std::move(opts), admin);
      };
    }
    auto delay = std::chrono::steady_clock::duration(kFirstDelay);
    for (int attempt = 1;; ++attempt) {
      if (s.profile) {
        auto fresh = profileForRequest(s.request);
        std::optional<std::string> err;
        if (!fresh || profiledb::NormalizeClientRoutingSettings(fresh->ClientRouting).TransportPreference !=
                          s.settings.TransportPreference) {
          err = selectionChanged("profile selection changed; reconnect from current settings");
        } else if (!common::equalFold(common::trimSpace(fresh->SelectedNodeID), common::trimSpace(s.request.NodeID))) {
          if (fresh->SelectedNodeExplicit || s.profile->SelectedNodeExplicit) {
            err = selectionChanged("profile selection changed; reconnect from current settings");
          } else {
            s.request.NodeID = fresh->SelectedNodeID;
            appendLocalDiagnostic("legacy node hint disappeared; reconnecting with Auto");
          }
        }
        if (err) {
          emit("zr:error", jsonString(*err));
          break;
        }
        s.profile = std::move(fresh);
      }
      attemptStart = ticks(clock.now());
      connectedAt = 0;
      if (attempt > 1) {
        appendLocalDiagnostic("auto reconnect attempt={} server={} node={}", attempt, normalizeServer(s.server),
                              common::trimSpace(s.request.NodeID));
        emit("zr:status", statusPayload("reconnecting"));
      }
      o.PreferredNodeID = s.request.NodeID;
      o.DeviceID = currentDeviceID();
      o.CachedProfile = s.profile ? cachedZRProfile(*s.profile) : std::nullopt;
      const common::Status st = runner(ctx, o);
      if (ctx.stop_requested()) break;
      if (!st) {
        appendLocalDiagnostic("tunnel error: {}", st.error().message());
        if (common::Is(st.error(), svcipc::ErrTunnelBusy) || common::Is(st.error(), svcipc::ErrServiceNotInstalled)) {
          emit("zr:error", jsonString(st.error().message()));
          break;
        }
        if (common::Is(st.error(), zr::ErrKeySessionExhausted)) {
          emit("zr:log", jsonString("Плановая смена ключа сессии — переподключаемся"));
          emit("zr:status", statusPayload("reconnecting"));
          delay = kFirstDelay;
        } else if (!connectedOnce || !autoReconnectEnabled(s.request)) {
          emit("zr:error", jsonString("Connection error."));
          break;
        } else {
          emit("zr:log", jsonString("Tunnel error, reconnecting: " + st.error().message()));
          emit("zr:status", statusPayload("reconnecting"));
        }
      } else {
        appendLocalDiagnostic("tunnel ended");
        if (!connectedOnce || !autoReconnectEnabled(s.request)) break;
        emit("zr:status", statusPayload("reconnecting"));
      }
      if (const auto at = connectedAt.load(); at != 0) {
        const auto since = clock.now().time_since_epoch() - std::chrono::steady_clock::duration(at);
        if (since >= kStableConnection) delay = kFirstDelay;
      }
      if (!sleep(delay, ctx)) break;
      if (delay < kMaxDelay) delay *= 2;
    }
  }

  stopProxyRuntime(runtime, "series ended");
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = runID_ == s.runID;
    if (current) cancel_ = nullptr;
  }
  appendLocalDiagnostic("tunnel disconnected");
  if (current) emit("zr:status", statusPayload("disconnected"));
  if (s.hold) s.hold->Release();
}

}  // namespace app
