// src/platform/linux/resolved_dns.h
#pragma once

#include <vector>

#include "common/error.h"
#include "wintunnel/ip_address.h"

namespace platform::linuxos {

// systemd-resolved is not on the system bus: Linux then has no per-interface DNS servers.
inline const common::ErrorKind ErrResolvedNotRunning{
    "per-interface DNS servers are not supported: systemd-resolved is not running"};

// The DNS servers systemd-resolved holds for one link.
common::Result<std::vector<wintunnel::IpAddress>> resolvedLinkDNS(int ifindex);
// Sets a link's DNS servers and clears its search domains.
common::Status resolvedSetLinkDNS(int ifindex, const std::vector<wintunnel::IpAddress>& servers);

}  // namespace platform::linuxos
