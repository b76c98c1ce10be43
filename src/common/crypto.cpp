// src/common/crypto.cpp
#include "common/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>

namespace common {
namespace {

// Wraps OpenSSL for authenticated encryption, key derivation, SHA digests and HMAC. An Aead keeps
// one context per direction, given its cipher and key at creation; each call then sets the nonce,
// feeds the associated data, runs the payload and handles the tag. Sealed data is the ciphertext
// followed by the 16-byte tag. Calls change these contexts, so two seals, or two opens, on the
// same object must not overlap.
Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  // The oldest entry is reported and the rest of the queue dropped, so that a later failure does
  // not quote a stale cause.
  ERR_clear_error();
  if (code == 0) return Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

}  // namespace

// Ties the context to its owner, so early returns in create free it; freeing a null context is
// harmless.
struct Aead::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

Aead::Aead(AeadKind kind, std::unique_ptr<Ctx> enc, std::unique_ptr<Ctx> dec)
    : kind_(kind), enc_(std::move(enc)), dec_(std::move(dec)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Ctx to
// delete it, and the header only declares that type.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::create(AeadKind kind, ByteView key) {
  const EVP_CIPHER* cipher =
      kind == AeadKind::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  const std::size_t want = kind == AeadKind::Aes128Gcm ? 16 : 32;
  // OpenSSL gets just a pointer and reads as many bytes as the cipher needs, so a shorter key
  // would be read past its end.
  if (key.size() != want) return Errorf("crypto: invalid key size {}", key.size());
  auto enc = std::make_unique<Ctx>();
  auto dec = std::make_unique<Ctx>();
  if (!enc->ctx || !dec->ctx) return opensslError("EVP_CIPHER_CTX_new");
  // Sets cipher and key but no nonce; that follows with each seal or open.
  if (EVP_EncryptInit_ex(enc->ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec->ctx, cipher, nullptr, key.data(), nullptr) != 1) {
    return opensslError("aead init");
  }
  return Aead(kind, std::move(enc), std::move(dec));
}

Status Aead::seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = enc_->ctx;
  int len = 0;
  if (nonce.size() != kNonceSize) return Error("crypto: bad nonce size");
  // The null cipher and key keep those set at creation, so only the nonce changes.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return opensslError("aead seal");
  // A null output pointer marks the input as associated data: authenticated, but not encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return opensslError("aead seal");
  if (EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return opensslError("aead seal");
  int tail = 0;
  if (EVP_EncryptFinal_ex(c, out + len, &tail) != 1) return opensslError("aead seal");
  // The tag exists only after the final step. For 100 bytes of plaintext it goes to out + 100, and
  // 116 bytes are written in all.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) != 1)
    return opensslError("aead seal");
  return {};
}

Status Aead::open(ByteView nonce, ByteView ciphertext, ByteView aad, std::uint8_t* out) {
  // Input shorter than a tag cannot be genuine, and the check keeps the subtraction below from
  // wrapping around.
  if (ciphertext.size() < kTagSize || nonce.size() != kNonceSize) return ErrAuthFailed;
  EVP_CIPHER_CTX* c = dec_->ctx;
  const std::size_t n = ciphertext.size() - kTagSize;
  // Copy the tag first: out may alias ciphertext.
  std::uint8_t tag[kTagSize];
  std::copy_n(ciphertext.data() + n, kTagSize, tag);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return opensslError("aead open");
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return opensslError("aead open");
  if (EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return opensslError("aead open");
  // The expected tag has to be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
    return opensslError("aead open");
  int tail = 0;
  // By now out already holds decrypted bytes. They count only if this step succeeds, so a caller
  // must discard them on failure.
  if (EVP_DecryptFinal_ex(c, out + len, &tail) != 1) {
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return {};
}

Bytes Aead::sealToVector(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kTagSize);
  // An empty result means failure. Success gives at least 16 bytes, even for an empty plaintext.
  if (!seal(nonce, plaintext, aad, out.data())) out.clear();
  return out;
}

Result<Bytes> Aead::openToVector(ByteView nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kTagSize) return ErrAuthFailed;
  Bytes out(ciphertext.size() - kTagSize);
  if (auto st = open(nonce, ciphertext, aad, out.data()); !st) return std::move(st).error();
  return out;
}

Status hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!pctx) return opensslError("hkdf");
  Status st;
  // An empty salt equals a zero-filled one (it is an HMAC key), and OpenSSL wants a pointer.
  static const std::uint8_t kEmpty[1] = {0};
  if (EVP_PKEY_derive_init(pctx) <= 0 || EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.empty() ? kEmpty : salt.data(),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(pctx, ikm.data(),
                                 static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) <= 0) {
    st = opensslError("hkdf");
  } else {
    std::size_t len = out.size();
    // len goes in as the room available and comes back as the bytes produced; anything but a full
    // output is an error.
    if (EVP_PKEY_derive(pctx, out.data(), &len) <= 0 || len != out.size()) st = opensslError("hkdf");
  }
  EVP_PKEY_CTX_free(pctx);
  return st;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  // Starts a new digest at once, so the object can take another message after finish.
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, 32> hmacSha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

}  // namespace common
