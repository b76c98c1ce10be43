// src/svcipc/protocol.h
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.h"
#include "common/error.h"
#include "zr/records.h"

namespace svcipc {

// The link's failures.
inline const common::ErrorKind ErrServiceNotRunning{"служба ostrell не запущена"};
inline const common::ErrorKind ErrServiceNotInstalled{"служба ostrell не установлена"};
inline const common::ErrorKind ErrPipeNotSystem{
    "служба ostrell: канал создан не системной службой — подключение отклонено"};
inline const common::ErrorKind ErrTunnelBusy{"туннель ostrell занят подключением из другого окна"};

// Longest request or message line, without its line feed.
inline constexpr std::size_t kMaxLine = 1048576;
inline constexpr std::size_t kMaxSplitTunnelApps = 512;
inline constexpr std::size_t kMaxSplitTunnelAppPath = 1024;

// The run options as the service receives them: no adapter name, DNS servers, cached
// profile or callbacks.
struct RunOptions {
  std::string ConnectionString;
  std::string PreferredNodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  bool UseServerRouting = false;
  bool ClientDirectCoreEnabled = false;
  bool ClientDirectTCPEnabled = false;
  bool TorrentBypassEnabled = false;
  std::string SplitTunnelMode;
  std::vector<std::string> SplitTunnelApps;
  bool KillSwitch = false;
  // The kill switch's firewall lets the local network through (omitted when false).
  bool AllowLAN = false;

  static RunOptions From(const client::Options& o);
  // The receiving side checks these before acting on a run.
  common::Status Validate() const;
  client::Options ToOptions() const;
};

// One line to the service.
struct Request {
  std::string Op;
  std::string RunID;
  std::string HoldID;
  std::optional<RunOptions> Options;
};

// One line from the service.
struct Message {
  std::string Kind;
  std::string Text;
  std::optional<client::Stats> Stats;
  std::optional<zr::Profile> Profile;
  std::string Error;
  bool Canceled = false;
  bool Preempted = false;
  bool KeySessionEnded = false;
};

// Compact JSON with keys in protocol order, empty fields left out; no line feed.
std::string encodeRequest(const Request& r);
std::string encodeRunOptions(const RunOptions& o);
std::string encodeMessage(const Message& m);
std::string encodeStats(const client::Stats& s);
common::Result<Request> decodeRequest(std::string_view line);
common::Result<Message> decodeMessage(std::string_view line);

// 24 lowercase hex digits from the secure generator (the time in nanoseconds if it fails).
std::string newID();

// An error carrying the service's text, with an optional cause kept reachable.
common::Error remoteError(std::string text, std::optional<common::Error> cause = std::nullopt);

}  // namespace svcipc
