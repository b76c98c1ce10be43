// src/zr/control_frame.h
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/error.h"

namespace zr {

// Direction labels of the control-frame key schedule.
inline constexpr std::string_view kLabelClientToServer = "tq-pyy-a7j";
inline constexpr std::string_view kLabelServerToClient = "ko-bet-p4x";

inline constexpr std::size_t kControlSaltSize = 32;
inline constexpr std::size_t kControlHeaderSize = kControlSaltSize + 2;

// HKDF-SHA256(ikm = secret, salt, info = label), 32 bytes; the first 16 key AES-128-GCM.
common::Result<std::array<std::uint8_t, 32>> aeadDeriveKey(std::string_view secret,
                                                           common::ByteView salt,
                                                           std::string_view label);
common::Result<common::Aead> aeadCipher(const std::array<std::uint8_t, 32>& key);

// salt | n | AES-128-GCM(plaintext) under a fresh random salt.
common::Result<common::Bytes> sealAeadFrame(std::string_view secret, std::string_view label,
                                            common::ByteView plaintext);
// The same with a caller-chosen salt (known-answer tests, the node side).
common::Result<common::Bytes> sealAeadFrameWithSalt(std::string_view secret, std::string_view label,
                                                    common::ByteView salt,
                                                    common::ByteView plaintext);
common::Result<common::Bytes> openAeadFrameParts(std::string_view secret, std::string_view label,
                                                 common::ByteView salt,
                                                 common::ByteView ciphertext);

// p random bytes where p is one freshly drawn random byte.
common::Result<common::Bytes> aeadRandomPad();

// timestamp | 16 random bytes | m | json | padding.
common::Result<common::Bytes> encodeAeadRequest(std::string_view json);
// The same with every random part and the clock given (known-answer tests).
common::Result<common::Bytes> encodeAeadRequestWith(std::string_view json, std::int64_t unixSeconds,
                                                    common::ByteView random16,
                                                    common::ByteView padding);

// The JSON text of a response plaintext (m, then m bytes; the rest is ignored).
common::Result<std::string_view> decodeAeadResponse(common::ByteView plaintext);

}  // namespace zr
