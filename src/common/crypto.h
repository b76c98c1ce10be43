// src/common/crypto.h
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace common {

// The authentication failure of every AEAD open.
inline const ErrorKind ErrAuthFailed{"cipher: message authentication failed"};

enum class AeadKind { Aes128Gcm, ChaCha20Poly1305 };

// An AEAD keyed once and reused for many frames: the OpenSSL context is set up with the
// key at construction, so sealing and opening only set the nonce.
class Aead {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // key is 16 bytes for AES-128-GCM and 32 for ChaCha20-Poly1305.
  static Result<Aead> create(AeadKind kind, ByteView key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadKind kind() const { return kind_; }

  // Writes plaintext.size() + kTagSize bytes to out (which may alias plaintext).
  Status seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out);
  // Writes ciphertext.size() - kTagSize bytes to out (which may alias ciphertext).
  Status open(ByteView nonce, ByteView ciphertext, ByteView aad, std::uint8_t* out);

  Bytes sealToVector(ByteView nonce, ByteView plaintext, ByteView aad);
  Result<Bytes> openToVector(ByteView nonce, ByteView ciphertext, ByteView aad);

 private:
  struct Ctx;
  Aead(AeadKind kind, std::unique_ptr<Ctx> enc, std::unique_ptr<Ctx> dec);
  AeadKind kind_;
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
};

// HKDF (RFC 5869) with SHA-256.
Status hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmacSha256(ByteView key, ByteView data);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace common
