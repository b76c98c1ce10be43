// src/platform/linux/resolv_conf.h
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "wintunnel/ip_address.h"

namespace platform::linuxos {

// DNS servers for a tunnel on a system without systemd-resolved: the system-wide
// resolv.conf is rewritten in place (through a link, so a managed link keeps pointing
// where it did), carrying its previous content in marked comment lines. Empty servers put
// the previous content back. The file itself holds the original, so a run that crashed
// leaves nothing to lose (the next run keeps the original and restores it), and no file
// beside it can be mistaken for another namespace's backup.
common::Status setResolvConfDNS(const std::string& path, const std::string& ifname,
                                const std::vector<wintunnel::IpAddress>& servers);

// After a crash: a file we wrote for an interface that no longer exists gets its original
// back. Returns the interface it named when it was restored, "" when nothing was to do.
common::Result<std::string> restoreStaleResolvConf(const std::string& path);

}  // namespace platform::linuxos
