// src/sysproxy/sysproxy.h
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sysproxy/backup.h"
#include "sysproxy/store.h"

namespace sysproxy {

// The bypass list the client writes; its exact bytes mark the settings as ours.
extern const std::string_view kOverride;

inline constexpr std::string_view kProxyEnable = "ProxyEnable";
inline constexpr std::string_view kProxyServer = "ProxyServer";
inline constexpr std::string_view kProxyOverride = "ProxyOverride";
inline constexpr std::string_view kAutoConfigURL = "AutoConfigURL";
inline constexpr std::string_view kConnectionRecord = "Connections\\DefaultConnectionSettings";

// What the settings look like now, for the diagnostics.
struct Status {
  bool Enabled = false;
  std::string Server = "none";  // "none", "local" or "other"
  bool OverrideOurs = false;
  bool PAC = false;
  bool BlobPresent = false;
  std::uint32_t BlobFlags = 0;
  std::uint32_t BlobCounter = 0;
  std::string BlobServer = "none";

  // The settings still route through a local proxy of ours.
  bool PointsAtLocalProxy() const;
  std::string String() const;
  bool operator==(const Status&) const = default;
};

struct EnableResult {
  Backup backup;  // also when applying failed
  common::Status status;
};

struct ClearResult {
  bool cleared = false;
  common::Status status;  // the first failure
};

using SaveBackup = std::function<common::Status(const Backup&)>;

// The proxy settings operations; each opens the store, does its work and closes it.
class SystemSettings {
 public:
  // Without a store every operation fails with ErrUnsupported.
  SystemSettings() = default;
  explicit SystemSettings(StoreOpener open) : open_(std::move(open)) {}

  // Points the settings at server (127.0.0.1:port). save gets the backup before anything
  // changes; when it fails nothing is changed.
  EnableResult Enable(std::string_view server, const SaveBackup& save) const;
  // Puts the backup back, only while the settings still point at backup.Server.
  common::Result<bool> Restore(const Backup& backup) const;
  // Switches off settings that are recognisably ours when no backup exists.
  ClearResult ClearLeftover() const;
  common::Result<Status> Inspect() const;

 private:
  StoreOpener open_;
};

// ---- the recognisers, exposed for tests ----
std::vector<std::string> proxyServerAddrs(std::string_view text);
bool serverIsOurs(std::string_view text, std::string_view address);
bool localProxyServer(std::string_view text);
// Text of a REG_SZ/REG_EXPAND_SZ value (UTF-16LE, up to the first zero); nullopt otherwise.
std::optional<std::string> valueText(const std::optional<Value>& v);
// A REG_SZ value holding text as UTF-16LE with a terminating zero.
Value textValue(std::string_view text);
Value dwordValue(std::uint32_t v);

// The server and bypass texts of a connection-settings record, when both lengths fit.
struct ConnStrings {
  std::string server, bypass;
};
std::optional<ConnStrings> connStrings(std::string_view record);

}  // namespace sysproxy
