// src/platform/windows/wintun_trust.h
#pragma once

#include <filesystem>
#include <string>

#include "wintunnel/preflight.h"

namespace platform::windows {

// The places and trust settings of this build: next to the executable, System32, the
// shipped copy and its SHA-256 (build settings, empty when the build ships none) and a
// WinVerifyTrust check pinned to the publisher's name.
common::Result<wintunnel::WintunPlaces> wintunPlaces();

// WinVerifyTrust (Authenticode, whole chain, revocation checks left to the cache) and the
// signer certificate's subject name equal to `publisher`.
bool signedBy(const std::filesystem::path& file, const std::wstring& publisher);

// The subject name of the file's Authenticode signer; empty when it has no valid signature.
std::wstring trustedSigner(const std::filesystem::path& file);

}  // namespace platform::windows
