// src/client/tunnel.h
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "client/options.h"
#include "client/packet_device.h"
#include "common/error.h"

namespace client {

// Creates the platform's tunnel adapter (Wintun on Windows, a TUN device on Linux).
using AdapterFactory =
    std::function<common::Result<std::unique_ptr<PacketDevice>>(const std::string& name, int mtu)>;
// Installed once by the platform; until then a run fails to create its adapter.
void InstallAdapterFactory(AdapterFactory factory);
// A new adapter from the installed factory.
common::Result<std::unique_ptr<PacketDevice>> createTunnelAdapter(const std::string& name, int mtu);

// One full-tunnel connection attempt. Returns no error when stop was requested; otherwise
// why the attempt ended. Everything it set up is taken down before it returns.
common::Status RunWithOptions(std::stop_token ctx, Options options);

}  // namespace client
