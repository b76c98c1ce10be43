// src/platform/windows/install.h
#pragma once

namespace platform::windows {

// The Windows ports of the tunnel: the IP Helper, the Wintun trust check behind
// CheckWintunDLL, the Wintun adapter factory and the WinDivert flow monitor. Call once at
// start-up.
void InstallTunnelPorts();

}  // namespace platform::windows
