// src/authority/settings.h
#pragma once

#include <string>
#include <vector>

namespace authority {

// Deployment values of the trust check. The build fixes them (cmake/settings.cmake); tests
// and development tools may replace them for the whole process.
struct Settings {
  std::vector<std::string> builtinHosts;  // the provider's own control hosts
  std::string manifestURL;                // where the infrastructure manifest is served
  std::string publicKey;                  // Base64 DER SubjectPublicKeyInfo, ECDSA P-256
};

// The values this build was configured with.
Settings buildSettings();

// The values in force (a copy; safe from any thread).
Settings currentSettings();

// Replaces the values in force. Built-in hosts are normalised here.
void setSettings(Settings s);

}  // namespace authority
