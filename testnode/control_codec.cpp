// testnode/control_codec.cpp
#include "testnode/control_codec.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace testnode {
namespace {

// Opens control request frames and seals response frames. Both directions run the same chain:
// HKDF-SHA256 over the account token, a 32-byte salt and a per-direction label gives an AES-128
// key, and AES-GCM under that key protects the plaintext. openRequest walks the candidate tokens
// and lets the GCM tag decide whose frame it is; the two seal functions draw a salt, encrypt, and
// pass the result to frame for the header. The functions share no state, and a failed key
// derivation throws.
std::array<std::uint8_t, 16> deriveKey(std::string_view token, const std::uint8_t* salt,
                                       std::string_view label) {
  std::array<std::uint8_t, 32> okm{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = okm.size();
  if (!ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, 32) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(token.data()),
                                 static_cast<int>(token.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label.data()),
                                  static_cast<int>(label.size())) <= 0 ||
      EVP_PKEY_derive(ctx, okm.data(), &len) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("testnode: hkdf failed");
  }
  EVP_PKEY_CTX_free(ctx);
  std::array<std::uint8_t, 16> key{};
  // HKDF output is a stream whose prefix does not depend on the requested length, so taking 16 of
  // 32 bytes equals deriving 16 directly.
  std::copy(okm.begin(), okm.begin() + 16, key.begin());
  return key;
}

// AES-128-GCM with a zero nonce; returns ciphertext || tag, or nothing when open fails.
std::optional<Bytes> gcm(bool seal, const std::array<std::uint8_t, 16>& key, const Bytes& in) {
  static const std::uint8_t kNonce[12] = {0};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as its plaintext, so when sealing the extra 16 bytes hold the tag,
  // written at in.size().
  Bytes out(in.size() + 16);
  int len = 0, tail = 0;
  bool ok = false;
  if (seal) {
    ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), kNonce) == 1 &&
         EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out.data() + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) == 1;
  } else if (in.size() >= 16) {
    // A 40-byte input splits into 24 bytes of ciphertext and a 16-byte tag. Input under 16 bytes
    // skips this branch, and ok stays false.
    const int n = static_cast<int>(in.size() - 16);
    Bytes tag(in.end() - 16, in.end());
    // The tag must be set before the final call, which is what checks it; until then the decrypted
    // bytes are unauthenticated.
    ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), kNonce) == 1 &&
         EVP_DecryptUpdate(c, out.data(), &len, in.data(), n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c, out.data() + len, &tail) == 1;
    out.resize(static_cast<std::size_t>(n));
  }
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

Bytes frame(const std::array<std::uint8_t, 32>& salt, const Bytes& ct,
            std::optional<std::uint16_t> lengthOverride) {
  Bytes out(salt.begin(), salt.end());
  // The override changes only the header: a 60-byte ct sent with an override of 16 still carries
  // all 60 bytes.
  const std::uint16_t n = lengthOverride ? *lengthOverride : static_cast<std::uint16_t>(ct.size());
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

}  // namespace

std::optional<OpenedRequest> openRequest(const std::vector<std::string>& tokens,
                                         const std::uint8_t* salt, const Bytes& ciphertext) {
  for (const auto& token : tokens) {
    auto plain = gcm(false, deriveKey(token, salt, kRequestLabel), ciphertext);
    if (!plain) continue;
    const Bytes& p = *plain;
    // The tag already matched this token, so a malformed plaintext ends the search instead of
    // trying the rest.
    if (p.size() < 26) return std::nullopt;
    OpenedRequest r;
    r.token = token;
    for (int i = 0; i < 8; ++i) r.timestamp = (r.timestamp << 8) | p[static_cast<std::size_t>(i)];
    // The JSON length sits at offset 24, high byte first, with the JSON from 26. A 100-byte
    // plaintext with m = 60 leaves 14 bytes of padding.
    const std::size_t m = (std::size_t(p[24]) << 8) | p[25];
    if (26 + m > p.size()) return std::nullopt;
    r.json.assign(reinterpret_cast<const char*>(p.data()) + 26, m);
    r.paddingLength = p.size() - 26 - m;
    return r;
  }
  return std::nullopt;
}

Bytes sealRawResponse(std::string_view token, const Bytes& plaintext) {
  std::array<std::uint8_t, 32> salt{};
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  return frame(salt, *gcm(true, deriveKey(token, salt.data(), kResponseLabel), plaintext),
               std::nullopt);
}

Bytes sealResponse(std::string_view token, std::string_view json, std::string_view trailing,
                   std::optional<std::uint16_t> lengthOverride) {
  Bytes plain;
  // The prefix counts the JSON alone, so a reader can tell where trailing begins; 300 bytes of
  // JSON give 01 2C.
  plain.push_back(static_cast<std::uint8_t>(json.size() >> 8));
  plain.push_back(static_cast<std::uint8_t>(json.size() & 0xFF));
  plain.insert(plain.end(), json.begin(), json.end());
  plain.insert(plain.end(), trailing.begin(), trailing.end());
  std::array<std::uint8_t, 32> salt{};
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  return frame(salt, *gcm(true, deriveKey(token, salt.data(), kResponseLabel), plain), lengthOverride);
}

}  // namespace testnode
