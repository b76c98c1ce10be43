// src/app/device_id.h
#pragma once

#include <filesystem>
#include <string>

namespace app {

// The application's folder: "ZR VPN" in the user's roaming configuration directory, or
// in the current directory when that is unknown.
std::filesystem::path appDataDir();

// The id this installation tells the provider, kept in device.id in appDataDir().
std::string currentDeviceID();

// 32 lower-case hex digits of fresh randomness (the time in base 36 if that fails).
std::string fallbackDeviceID();

}  // namespace app
