// src/zr/control_frame.cpp
#include "zr/control_frame.h"

#include "common/random.h"
#include "zr/server_clock.h"

namespace zr {
namespace {

// The largest value of the 16-bit length fields, used both for a frame's ciphertext and for the
// JSON inside it.
constexpr std::size_t kMaxField = 0xFFFF;
// A constant nonce is sound only while no key seals two different plaintexts, because GCM breaks
// when a key and nonce pair repeats. The key depends on secret, salt and label, so the salt must
// be new for every frame.
const std::array<std::uint8_t, 12> kZeroNonce{};

}  // namespace

common::Result<std::array<std::uint8_t, 32>> aeadDeriveKey(std::string_view secret,
                                                           common::ByteView salt,
                                                           std::string_view label) {
  std::array<std::uint8_t, 32> key{};
  if (auto st = common::hkdfSha256(common::asBytes(secret), salt, common::asBytes(label), key); !st) {
    return std::move(st).error();
  }
  return key;
}

// Only the first half of the derived key is used here.
common::Result<common::Aead> aeadCipher(const std::array<std::uint8_t, 32>& key) {
  return common::Aead::create(common::AeadKind::Aes128Gcm, common::ByteView(key.data(), 16));
}

common::Result<common::Bytes> sealAeadFrameWithSalt(std::string_view secret, std::string_view label,
                                                    common::ByteView salt,
                                                    common::ByteView plaintext) {
  // The salt is copied into a fixed-size header, where a longer one would run into the length
  // field.
  if (salt.size() != kControlSaltSize) return common::Error("aead frame: salt must be 32 bytes");
  // The limit includes the tag: with 16 bytes of tag, the largest plaintext is 65519 bytes.
  const std::size_t n = plaintext.size() + common::Aead::kTagSize;
  if (n > kMaxField) {
    return common::Errorf("aead frame too large: {} bytes of ciphertext (limit {})", n, kMaxField);
  }
  auto key = aeadDeriveKey(secret, salt, label);
  if (!key) return std::move(key).error();
  auto aead = aeadCipher(*key);
  if (!aead) return std::move(aead).error();
  // The salt fills bytes 0 to 31, the length 32 and 33, and the ciphertext starts at 34. A
  // plaintext of 100 bytes gives n = 116 and a frame of 150 bytes.
  common::Bytes frame(kControlHeaderSize + n);
  std::copy(salt.begin(), salt.end(), frame.begin());
  common::storeBigEndian16(&frame[kControlSaltSize], static_cast<std::uint16_t>(n));
  if (auto st = aead->seal(kZeroNonce, plaintext, {}, &frame[kControlHeaderSize]); !st) {
    return std::move(st).error();
  }
  return frame;
}

common::Result<common::Bytes> sealAeadFrame(std::string_view secret, std::string_view label,
                                            common::ByteView plaintext) {
  // Drawing the salt here is what gives each frame the new key that the constant nonce needs.
  std::array<std::uint8_t, kControlSaltSize> salt{};
  if (auto st = common::randomFill(salt); !st) return std::move(st).error();
  return sealAeadFrameWithSalt(secret, label, salt, plaintext);
}

// Salt and label must be those the sender sealed with; with others the derived key differs and
// authentication fails.
common::Result<common::Bytes> openAeadFrameParts(std::string_view secret, std::string_view label,
                                                 common::ByteView salt,
                                                 common::ByteView ciphertext) {
  auto key = aeadDeriveKey(secret, salt, label);
  if (!key) return std::move(key).error();
  auto aead = aeadCipher(*key);
  if (!aead) return std::move(aead).error();
  return aead->openToVector(kZeroNonce, ciphertext, {});
}

common::Result<common::Bytes> aeadRandomPad() {
  // One random byte gives a length from 0 to 255, so requests with the same JSON vary in size.
  std::uint8_t len = 0;
  if (auto st = common::randomFill({&len, 1}); !st) return std::move(st).error();
  return common::randomBytes(len);
}

common::Result<common::Bytes> encodeAeadRequestWith(std::string_view json, std::int64_t unixSeconds,
                                                    common::ByteView random16,
                                                    common::ByteView padding) {
  // This guards only the JSON's own length field. JSON of 65535 bytes passes here, but the 26
  // bytes in front of it then push the frame over the limit in sealAeadFrameWithSalt.
  if (json.size() > kMaxField) {
    return common::Errorf("control request too large: {} bytes of JSON (limit {})", json.size(),
                          kMaxField);
  }
  if (random16.size() != 16) return common::Error("control request: random field must be 16 bytes");
  // Time takes 8 bytes, the random field 16 and the JSON length 2, which makes 26. With 100 bytes
  // of JSON and 7 of padding the result is 133 bytes.
  common::Bytes out(26 + json.size() + padding.size());
  common::storeBigEndian64(out.data(), static_cast<std::uint64_t>(unixSeconds));
  std::copy(random16.begin(), random16.end(), out.begin() + 8);
  // The stored length marks where the JSON ends, as the padding after it has no length of its own.
  common::storeBigEndian16(&out[24], static_cast<std::uint16_t>(json.size()));
  std::copy(json.begin(), json.end(), out.begin() + 26);
  std::copy(padding.begin(), padding.end(), out.begin() + 26 + static_cast<std::ptrdiff_t>(json.size()));
  return out;
}

// The timestamp comes from the server clock, so aeadControl has it synced before calling this.
common::Result<common::Bytes> encodeAeadRequest(std::string_view json) {
  std::array<std::uint8_t, 16> rnd{};
  if (auto st = common::randomFill(rnd); !st) return std::move(st).error();
  auto pad = aeadRandomPad();
  if (!pad) return std::move(pad).error();
  return encodeAeadRequestWith(json, serverClockNowUnix(), rnd, *pad);
}

common::Result<std::string_view> decodeAeadResponse(common::ByteView plaintext) {
  // This check also keeps the subtraction below from wrapping around. Of a 10-byte plaintext, a
  // length of 8 just fits and 9 is refused as truncated.
  if (plaintext.size() < 2) return common::Error("aead response too short");
  const std::size_t m = common::loadBigEndian16(plaintext.data());
  if (m > plaintext.size() - 2) return common::Error("aead response truncated");
  // The result points into the caller's buffer and is valid only as long as that is.
  return common::asText(plaintext.subspan(2, m));
}

}  // namespace zr
