// src/authority/signature.cpp
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "authority/authority.h"
#include "authority/canonical_json.h"
#include "authority/settings.h"
#include "common/bytes.h"
#include "common/crypto.h"
#include "common/text.h"

namespace authority {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An ECDSA P-256 key from Base64 DER SubjectPublicKeyInfo; nothing else is accepted.
Pkey parseP256Key(std::string_view base64) {
  auto der = common::base64Decode(common::trimSpace(base64));
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size()) return nullptr;
  if (!EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1) return nullptr;
  if (std::string_view(group, len) != "prime256v1") return nullptr;
  return key;
}

}  // namespace

bool verifyManifestSignature(const Object& manifest, std::string_view publicKey) {
  const std::string sigText(common::trimSpace(StringValue(manifest, "signature")));
  if (sigText.empty()) return false;
  const Pkey key = parseP256Key(publicKey);
  if (!key) return false;
  // Line breaks inside the Base64 text are ignored; everything else must be exact.
  std::string compact;
  for (const char c : sigText) {
    if (c != '\r' && c != '\n') compact += c;
  }
  const auto sig = common::base64Decode(compact);
  if (!sig || sig->empty()) return false;
  const auto digest = common::sha256(common::asBytes(canonicalSignedPayload(manifest)));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // The raw digest is verified: OpenSSL requires strict DER without trailing bytes here.
  return EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), digest.data(), digest.size()) == 1;
}

bool verifyManifestSignature(const Object& manifest) {
  return verifyManifestSignature(manifest, currentSettings().publicKey);
}

}  // namespace authority
