// src/authority/trust.cpp
#include <algorithm>

#include "authority/authority.h"
#include "authority/settings.h"

namespace authority {

// Both names are normalised before they are compared, and the status must be exactly "active" once
// trimmed. A missing or non-array list trusts no host. If a host is listed twice, one active entry
// is enough, whatever the other says.
bool isHostTrusted(const Object& manifest, std::string_view host) {
  const std::string want = normalizedAuthorityHost(host);
  if (want.empty()) return false;
  const Value* list = member(manifest, "trusted_control_hosts");
  const Array* entries = list != nullptr ? list->asArray() : nullptr;
  if (entries == nullptr) return false;
  for (const auto& e : *entries) {
    const Object* entry = e.asObject();
    if (entry == nullptr) continue;
    if (normalizedAuthorityHost(StringValue(*entry, "host")) == want &&
        StringValue(*entry, "status") == "active") {
      return true;
    }
  }
  return false;
}

// Goes from the cheapest proof to the dearest: built-in hosts, the cached manifest, then a
// download. A cached manifest without the host does not refuse it, because a fresh one may list
// it.
common::Status RequireAuthorizedServerWithClient(std::string_view server,
                                                 const common::HttpClient& client) {
  const std::string host = normalizedAuthorityHost(server);
  if (host.empty()) return ErrUnauthorizedService;
  const Settings settings = currentSettings();
  if (std::find(settings.builtinHosts.begin(), settings.builtinHosts.end(), host) !=
      settings.builtinHosts.end()) {
    return {};
  }
  // Only host names can be vouched for.
  if (isIPLiteral(host)) return ErrUnauthorizedService;
  if (const auto cached = cachedVerifiedInfra(); cached && isHostTrusted(*cached, host)) return {};
  // The cause of a refusal (network, status, signature, expiry, not listed) is not told.
  auto fresh = FetchVerifiedJSON(&client, settings.manifestURL);
  if (!fresh || isExpiredManifest(*fresh) || !isHostTrusted(*fresh, host)) {
    return ErrUnauthorizedService;
  }
  // Reached only after signature, expiry and host checks pass, so a failed attempt does not
  // replace the cached manifest.
  cacheVerifiedInfra(*fresh);
  return {};
}

}  // namespace authority
