// src/app/records.h
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/installed_apps.h"
#include "app/ui_diagnostics.h"
#include "common/error.h"
#include "profiledb/records.h"

namespace app {

// The application's version, its build number and what the provider is told.
inline constexpr std::string_view kAppVersion = "0.9.19";
inline constexpr std::int64_t kBuildNumber = 919;

struct ConnectRequest {
  std::string ProfileID;
  std::string Server;
  std::string SecretKey;  // the connection token
  std::string NodeID;

  bool operator==(const ConnectRequest&) const = default;
};

struct SaveProfileResult {
  profiledb::Profile Profile;
  bool WasDuplicate = false;
};

struct PingResult {
  bool OK = false;
  std::int64_t MS = 0;

  bool operator==(const PingResult&) const = default;
};

struct ProxyStatus {
  std::string Address;
  bool Active = false;
  bool SystemProxy = false;

  bool operator==(const ProxyStatus&) const = default;
};

struct AppState {
  std::string Version;
  std::string Platform;
  bool OnWiFi = false;
  std::vector<profiledb::Profile> Profiles;
  std::string ExternalIP;
  std::string HWID;
  std::optional<ConnectRequest> LaunchLink;
};

// The JSON the page sees (keys in this order, empty optional members left out).
std::string encodeConnectRequest(const ConnectRequest& r);
common::Result<ConnectRequest> decodeConnectRequest(const boost::json::value& v);
std::string encodeSaveProfileResult(const SaveProfileResult& r);
std::string encodePingResult(const PingResult& r);
std::string encodePingResults(const std::map<std::string, PingResult>& results);
std::string encodeAppState(const AppState& s);
std::string encodeProxyStatus(const ProxyStatus& s);
std::string encodeProfiles(const std::vector<profiledb::Profile>& profiles);
std::string encodeInstalledApp(const InstalledApp& a);
std::string encodeInstalledApps(const std::vector<InstalledApp>& apps);
common::Result<UIStallReport> decodeUIStallReport(const boost::json::value& v);

}  // namespace app
