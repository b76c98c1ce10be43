// src/authority/settings.cpp
#include "authority/settings.h"

#include <mutex>

#include "authority/authority.h"
#include "authority/build_settings.h"

namespace authority {
namespace {

std::mutex g_mu;

// Built from the build values on first use, which avoids depending on static initialisation order
// across files. Callers must hold g_mu for as long as they use the reference.
Settings& current() {
  static Settings s = buildSettings();
  return s;
}

}  // namespace

Settings buildSettings() {
  Settings s;
  for (const auto h : build::kControlHosts) {
    if (auto n = normalizedAuthorityHost(h); !n.empty()) s.builtinHosts.push_back(std::move(n));
  }
  s.manifestURL = "https://" + std::string(build::kManifestHost) + "/.well-known/zr/infra.json";
  s.publicKey = std::string(build::kManifestPublicKey);
  return s;
}

Settings currentSettings() {
  std::lock_guard lock(g_mu);
  return current();
}

// Hosts are normalised before the lock is taken, so g_mu covers only the replacement. Code that
// already holds a copy keeps working with the old values.
void setSettings(Settings s) {
  std::vector<std::string> hosts;
  for (const auto& h : s.builtinHosts) {
    if (auto n = normalizedAuthorityHost(h); !n.empty()) hosts.push_back(std::move(n));
  }
  s.builtinHosts = std::move(hosts);
  std::lock_guard lock(g_mu);
  current() = std::move(s);
}

}  // namespace authority
