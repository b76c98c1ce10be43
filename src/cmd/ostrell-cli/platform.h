// The ports of this machine for the commands that run the application object.
#pragma once

#include "app/ports.h"

namespace cli {

// Development overrides of the trust settings (OSTRELL_MANIFEST_URL, OSTRELL_MANIFEST_KEY),
// so that a local manifest server can stand in for the provider's.
void applyManifestOverrides();

// Installs the platform's IP helper for the process (once) and returns the ports the
// application object uses on this platform.
app::Ports desktopPorts();

// Development overrides of the trust settings (OSTRELL_MANIFEST_URL, OSTRELL_MANIFEST_KEY),
// so that a local manifest server can stand in for the provider's.
void applyManifestOverrides();

// Installs the platform's IP helper (one that may rewrite resolv.conf on a system without
// systemd-resolved), tunnel adapter and kill-switch firewall for full-tunnel runs (once).
// Firewall rules a dead run left are kept for a kill-switch series that resumes, removed
// otherwise (unless the service runs: they are its own).
void installTunnelAdapter(bool killSwitchSeries = false);

}  // namespace cli
