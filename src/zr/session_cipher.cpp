// src/zr/session_cipher.cpp
#include "zr/session_cipher.h"

#include <cstring>

#include "zr/records.h"

namespace zr {

// Seals and opens the frames of one key session: the 12-byte header made from session id, sequence
// and direction also serves as the AEAD nonce. A sender takes a number from nextSeq and passes it
// to encrypt; a receiver has the header checked, then the tag, then the sequence. The counter,
// sealing and opening each have their own lock, so they do not hold each other up.
common::Result<common::Aead> newSessionAEAD(std::string_view name, common::ByteView key) {
  if (normalizeCipher(name, "chacha20-poly1305") == "aes-128-gcm") {
    if (key.size() < 16) return common::Error("invalid AES-128 session key");
    // A longer key is cut to its first 16 bytes, so of a 32-byte session key the second half goes
    // unused here.
    return common::Aead::create(common::AeadKind::Aes128Gcm, key.first(16));
  }
  if (key.size() != 32) return common::Error("invalid ChaCha20-Poly1305 session key");
  return common::Aead::create(common::AeadKind::ChaCha20Poly1305, key);
}

// The label keeps the two directions from sharing a nonce when both reach the same sequence under
// one key.
void writeFrameHeader(std::uint8_t* out, std::uint32_t sessionID, std::uint32_t seq,
                      bool clientToServer) {
  common::storeBigEndian32(out, sessionID);
  common::storeBigEndian32(out + 4, seq);
  std::memcpy(out + 8, clientToServer ? "C2S" : "S2C", 4);  // the label ends in a zero byte
}

SessionCipher::SessionCipher(std::uint32_t sessionID, common::Aead aead)
    : sessionID_(sessionID), aead_(std::move(aead)) {}

common::Result<std::uint32_t> SessionCipher::nextSeq() {
  std::lock_guard lock(seqMu_);
  if (seq_ == 0) seq_ = 1;
  // The last number given out is 2147483647. The counter then stays put, so every further call
  // fails until it is seeded lower.
  if (seq_ >= kRotationThreshold) {
    return common::Wrap(ErrKeySessionExhausted, "{}: номер кадра {} достиг порога ротации {}",
                        seq_, kRotationThreshold);
  }
  return seq_++;
}

void SessionCipher::seedSequence(std::uint32_t next) {
  std::lock_guard lock(seqMu_);
  seq_ = next == 0 ? 1 : next;
}

common::Status SessionCipher::encrypt(std::uint32_t seq, common::ByteView plaintext,
                                      std::uint8_t* out) {
  if (!aead_) return ErrNoCipher;
  std::uint8_t header[kFrameHeaderSize];
  writeFrameHeader(header, sessionID_, seq, true);
  std::lock_guard lock(sealMu_);
  auto st = aead_->seal(common::ByteView(header, kFrameHeaderSize), plaintext, {},
                        out + kFrameHeaderSize);
  std::memcpy(out, header, kFrameHeaderSize);
  return st;
}

common::Result<std::size_t> SessionCipher::decryptInto(common::ByteView frame, std::uint8_t* out) {
  if (!aead_) return ErrNoCipher;
  // Has to come first, because the checks below read the header. A frame of exactly 28 bytes
  // passes and yields an empty plaintext.
  if (frame.size() < kFrameOverhead) return ErrPacketTooShort;
  if (common::loadBigEndian32(frame.data()) != sessionID_) return ErrSessionMismatch;
  if (std::memcmp(frame.data() + 8, "S2C", 4) != 0) return ErrWrongDirection;
  const std::uint32_t seq = common::loadBigEndian32(frame.data() + 4);
  // The nonce is copied first: out may overlap the frame.
  std::uint8_t nonce[kFrameHeaderSize];
  std::memcpy(nonce, frame.data(), kFrameHeaderSize);
  {
    std::lock_guard lock(openMu_);
    if (auto st = aead_->open(common::ByteView(nonce, kFrameHeaderSize),
                              frame.subspan(kFrameHeaderSize), {}, out);
        !st) {
      return std::move(st).error();
    }
  }
  // Asked only after the tag has been verified, so a forged frame cannot mark a sequence as seen
  // and block the real one.
  if (!replay_.accept(seq)) {
    replayDrops_.fetch_add(1);
    return ErrFrameReplayed;
  }
  return frame.size() - kFrameOverhead;
}

}  // namespace zr
