// src/app/error_codes.h
#pragma once

#include <string_view>

namespace app {

// Codes the page reads before the first ":" of an error text to pick its own wording.
namespace codes {
inline constexpr std::string_view kSelectionChanged = "selection-changed";
inline constexpr std::string_view kProxyPortBusy = "proxy-port-busy";
inline constexpr std::string_view kProxyStartFailed = "proxy-start-failed";
inline constexpr std::string_view kConnectionModeBusy = "connection-mode-busy";
inline constexpr std::string_view kConnectionModeInvalid = "connection-mode-invalid";
inline constexpr std::string_view kConnectionModeUnsupported = "connection-mode-unsupported";
inline constexpr std::string_view kConnectionModeSaveFailed = "connection-mode-save-failed";
// From node selection: "node-unavailable", "split-unavailable".
}  // namespace codes

}  // namespace app
