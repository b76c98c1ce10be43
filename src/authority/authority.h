// src/authority/authority.h
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "authority/json_values.h"
#include "common/error.h"
#include "common/http_client.h"

namespace authority {

// The one refusal of the trust check, whatever the reason.
inline const common::ErrorKind ErrUnauthorizedService{"Неавторизованный сервис"};

// Largest manifest body read; a longer body is cut there.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Returns no error when the host of server (a connection key, host:port, a URL of any
// scheme or a bare host) is one of the built-in control hosts, or is listed as active in a
// signed, unexpired infrastructure manifest (cached or freshly downloaded with client);
// ErrUnauthorizedService otherwise.
common::Status RequireAuthorizedServerWithClient(std::string_view server,
                                                 const common::HttpClient& client);

// Downloads a signed JSON object and returns it only when its signature verifies with the
// configured key. Errors: the transport's, "authority returned HTTP <status>", the decoder's
// and "invalid authority signature". Expiry is the caller's business.
common::Result<Object> FetchVerifiedJSON(const common::HttpClient* client, const std::string& url);

// ---- the steps of the trust check, each on its own ----

// Lower-case host name of a server address without scheme, port, path, IPv6 brackets or
// trailing dot; "" when there is none.
std::string normalizedAuthorityHost(std::string_view text);

// True when host (already normalised) is an IPv4 or IPv6 address literal.
bool isIPLiteral(std::string_view host);

// Checks the object's "signature" (Base64 of a DER ECDSA P-256 signature over the SHA-256
// of canonicalSignedPayload) against publicKey (Base64 of a DER SubjectPublicKeyInfo).
bool verifyManifestSignature(const Object& manifest, std::string_view publicKey);
// The same with the configured key.
bool verifyManifestSignature(const Object& manifest);

// True when "expires_at" is an RFC 3339 instant earlier than now. A missing or unreadable
// value never expires.
bool isExpiredManifest(const Object& manifest);
bool isExpiredManifest(const Object& manifest, std::chrono::system_clock::time_point now);

// True when "trusted_control_hosts" holds an object whose host normalises to host's
// normalised form and whose status is exactly "active".
bool isHostTrusted(const Object& manifest, std::string_view host);

// <roaming configuration directory>/ZR VPN/authority-infra.json, or nothing when that
// directory is unknown.
std::optional<std::filesystem::path> authorityCachePath();

// The cached manifest when the file exists, decodes, verifies and has not expired.
std::optional<Object> cachedVerifiedInfra();

// Replaces the cache file with manifest; failures are ignored (the next check downloads).
void cacheVerifiedInfra(const Object& manifest);

}  // namespace authority
