// The ports of this machine for the commands that run the application object.
#pragma once

#include "app/ports.h"

namespace cli {

// Installs the platform's IP helper for the process (once) and returns the ports the
// application object uses on this platform.
app::Ports desktopPorts();

// Installs the platform's IP helper (one that may rewrite resolv.conf on a system without
// systemd-resolved) and tunnel adapter for full-tunnel runs (once).
void installTunnelAdapter();

}  // namespace cli
