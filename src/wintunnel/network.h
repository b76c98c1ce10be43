// src/wintunnel/network.h
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wintunnel/ip_address.h"
#include "wintunnel/ip_helper.h"

namespace wintunnel {

// Where a bypass route was installed.
struct routeOwner {
  Luid luid = 0;
  IpAddress gateway;
};

struct DefaultRoute {
  Luid luid = 0;
  std::string gateway;
  bool present = false;
};

using Resolver = std::function<common::Result<std::vector<IpAddress>>(const std::string& host)>;
using LogSink = std::function<void(std::string_view line)>;

// The system resolver (all addresses of a host, in the resolver's order).
common::Result<std::vector<IpAddress>> systemResolve(const std::string& host);
// Standard error with the logger's date and time prefix.
void stderrLog(std::string_view line);

// routePrefix: a dotted IPv4 address (a /32) or IPv4 prefix, masked; nullopt otherwise.
std::optional<IpPrefix> routePrefix(std::string_view text);

// The network configuration of the tunnel adapter over one IpHelper, with the module
// state of direct and learned routes. The process has one (see below); tests make their own.
class Network {
 public:
  explicit Network(IpHelper& ip, Resolver resolve = systemResolve, LogSink log = stderrLog);

  bool IsAdministrator();
  bool OnWiFi();

  common::Status ConfigureInterface(Luid luid, const IpAddress& tunnelIPv4, int mtu,
                                    const IpAddress& serverIPv4, const std::string& serverHost,
                                    const std::vector<std::string>& directRoutes,
                                    const std::vector<std::string>& dnsServers,
                                    const IpAddress& tunnelIPv6);
  void CleanupInterface(Luid luid);
  std::vector<std::string> CaptureDNSServersIntoTunnel(Luid luid, const IpAddress& tunnelIPv4,
                                                       const std::vector<IpAddress>& keep);

  common::Status AddDirectRoute(std::string_view text);
  common::Status RemoveDirectRoute(std::string_view text);
  common::Status AddLearnedDirectRoute(std::string_view text);
  common::Status RemoveLearnedDirectRoute(std::string_view text);

  DefaultRoute DefaultRoutePath();

  // Steps of ConfigureInterface, callable on their own.
  common::Status applyInterfaceMTU(Luid luid, int mtu, bool ipv6On);
  void configureDNSServers(Luid luid, const std::vector<std::string>& servers);
  common::Status configureIPv6Capture(Luid luid, bool ipv6On);

  // What the module state holds now.
  std::vector<IpPrefix> directRoutes() const;
  std::optional<routeOwner> directRouteOwner() const;
  std::map<IpPrefix, routeOwner> learnedRoutes() const;

 private:
  struct PhysicalRoute {
    Luid luid = 0;
    IpAddress gateway;
  };

  common::Result<PhysicalRoute> defaultRoute();
  common::Status addRouteVia(const IpPrefix& prefix, Luid luid, const IpAddress& gateway);
  void deleteRoute(const IpPrefix& prefix, Luid luid, const IpAddress& nextHop);
  void logf(std::string_view line) const;

  IpHelper& ip_;
  Resolver resolve_;
  LogSink log_;

  mutable std::mutex mu_;  // direct route list, owner and learned table
  std::vector<IpPrefix> direct_;
  std::optional<routeOwner> owner_;
  std::map<IpPrefix, routeOwner> learned_;
};

// The process-wide module. The platform installs its IpHelper once at start-up; until
// then every operation fails with ErrNoIpHelper (queries answer false/none).
inline const common::ErrorKind ErrNoIpHelper{"wintunnel: no IP helper for this platform"};
void InstallIpHelper(std::shared_ptr<IpHelper> ip);

bool IsAdministrator();
common::Status CheckWintunDLL();
bool OnWiFi();
common::Status ConfigureInterface(Luid luid, const IpAddress& tunnelIPv4, int mtu,
                                  const IpAddress& serverIPv4, const std::string& serverHost,
                                  const std::vector<std::string>& directRoutes,
                                  const std::vector<std::string>& dnsServers,
                                  const IpAddress& tunnelIPv6);
void CleanupInterface(Luid luid);
std::vector<std::string> CaptureDNSServersIntoTunnel(Luid luid, const IpAddress& tunnelIPv4,
                                                     const std::vector<IpAddress>& keep);
common::Status AddDirectRoute(std::string_view text);
common::Status RemoveDirectRoute(std::string_view text);
common::Status AddLearnedDirectRoute(std::string_view text);
common::Status RemoveLearnedDirectRoute(std::string_view text);
DefaultRoute DefaultRoutePath();

}  // namespace wintunnel
