// src/app/ports.h
#pragma once

#include <functional>
#include <stop_token>
#include <memory>
#include <string>
#include <string_view>

#include "app/installed_apps.h"
#include "client/options.h"
#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/remote.h"
#include "sysproxy/sysproxy.h"
#include "app/proxy_runtime.h"

namespace app {

// The desktop shell as the application sees it: event delivery to the page and the window.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // payloadJSON is one JSON value ("null" for none).
  virtual void emitEvent(std::string_view name, std::string_view payloadJSON) = 0;
  virtual void hideWindow() = 0;
};

// Whether the privileged tunnel service is installed.
class ServiceControl {
 public:
  enum class Presence { Installed, NotInstalled, Unknown };
  virtual ~ServiceControl() = default;
  // NotInstalled only on the definite answer that no such service exists; a service manager
  // that cannot be asked gives Unknown.
  virtual Presence servicePresence(std::string_view name) = 0;
};

// Facilities of the platform and of features built on top of the application object. An
// empty function means the facility does nothing on this build; the hooks call them in
// their order whatever is installed.
struct Ports {
  std::function<bool()> onWiFi;           // Wi-Fi detection of the tunnel configuration
  std::function<bool()> isAdministrator;  // its administrator check
  std::shared_ptr<ServiceControl> services;
  // One full-tunnel attempt. When empty: through the privileged service over serviceDialer
  // (runDesktopTunnel of tunnel_service.h) when there is one, else in this process (which
  // needs administrator rights).
  std::function<common::Status(std::stop_token, client::Options)> runDesktopTunnel;
  svcipc::Dialer serviceDialer;
  std::shared_ptr<svcipc::ServiceManager> serviceManager;

  // The per-user proxy settings the proxy mode points at its local proxy (none: nothing to do).
  sysproxy::SystemSettings systemProxy;
  // The one-shot entry that runs the restore-only start at the next logon; disarm succeeds
  // when there is none.
  struct LogonEntry {
    std::function<common::Status()> arm, disarm;
  } logonEntry;
  // Another instance of the application runs (and owns the settings).
  std::function<bool()> instanceRunning;
  // The local proxy of a proxy-mode series, and one proxy-mode attempt over it (the
  // product's proxy::Server and client::RunProxy when empty).
  std::function<common::Result<std::shared_ptr<LocalProxy>>(int preferredPort)> listenLocalProxy;
  std::function<common::Status(std::stop_token, client::ProxyAttach, client::Options)> runProxy;

  // Start-up and shut-down steps of the desktop features.
  std::function<common::Status(std::function<void()> onSessionEnd)> startSessionEndWatcher;
  std::function<void()> startTray;
  std::function<void()> stopTray;
  std::function<void(bool connected)> trayConnected;
  std::function<void(std::string_view address)> trayProxyAddress;  // "" when the proxy stops
  std::function<void(ShellContext& ctx)> startSupportAutoReply;
  std::function<void()> migrateAutostart;
  std::function<common::Status()> registerURLScheme;

  // The public address as outside services see it.
  std::function<common::Result<std::string>()> lookupExternalIP;

  // The shell's open-file dialog with one filter: the chosen path, "" when cancelled.
  std::function<common::Result<std::string>(std::string_view title, std::string_view filterLabel,
                                            std::string_view pattern)>
      openFileDialog;
  // The registry's Uninstall entries in reading order; when empty, the desktop entries of
  // the XDG data folders are listed instead.
  std::function<std::vector<UninstallEntry>()> uninstallEntries;
  // Starts the verified installer elevated and silent; ErrInstallCancelled when the user
  // declines. The file is held unchanged until this returns.
  std::function<common::Status(const std::string& path)> launchInstaller;
  // The application's quit: the tray goes and the shell is told to quit.
  std::function<void()> quit;
};

// The launcher's answer when the user declines the elevation prompt.
inline const common::ErrorKind ErrElevationDeclined{"обновление отменено"};

// A kill-switch hold armed for a series, released when the series ends.
class SeriesHold {
 public:
  virtual ~SeriesHold() = default;
  virtual void Release() = 0;
};

}  // namespace app
