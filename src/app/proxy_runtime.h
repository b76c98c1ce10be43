// src/app/proxy_runtime.h
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/proxy_run.h"
#include "common/error.h"
#include "sysproxy/backup.h"

namespace proxy {
class Tunnel;
class Policy;
}  // namespace proxy

namespace app {

// The loopback proxy a proxy-mode series runs (proxy::Server in the product).
class LocalProxy {
 public:
  virtual ~LocalProxy() = default;
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
  // Makes the session's stack and routing lists current; the function detaches them.
  virtual client::ProxyDetach Attach(userstack::Stack& stack, const client::ProxyRoutingLists& lists) = 0;
  virtual common::Status Close() = 0;
};

// Starts the product's local proxy: preferredPort first (0: none), else the first free
// port of 1080–1099; its log lines go to the diagnostics.
common::Result<std::shared_ptr<LocalProxy>> listenLocalProxy(int preferredPort);

// The local proxy of one proxy-mode series, published in App's proxyRT while current.
struct ProxyRuntime {
  std::shared_ptr<LocalProxy> server;
  std::string addr;
  std::optional<sysproxy::Backup> backup;  // under App's mu; set while the settings are ours
  std::atomic<bool> stopped{false};        // the shutdown runs once
};

// The start of a proxy-mode series lost to a disconnect or a newer series.
inline const common::ErrorKind ErrSeriesCancelledDuringStart{"proxy mode: series cancelled during start"};

}  // namespace app
