// src/zr/session_cipher.h
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/error.h"
#include "zr/replay_window.h"

namespace zr {

// A sentinel: compared by identity through any depth of wrapping.
inline const common::ErrorKind ErrKeySessionExhausted{
    "zr: ключевая сессия исчерпана — нужна новая сессия с новым ключом"};

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;
inline constexpr std::uint32_t kRotationThreshold = 2147483648u;  // 2^31

// Errors of one inbound frame, by identity so that carriers can tell which to skip.
inline const common::ErrorKind ErrFrameReplayed{"frame replayed"};
inline const common::ErrorKind ErrPacketTooShort{"packet too short"};
inline const common::ErrorKind ErrSessionMismatch{"frame session id mismatch"};
inline const common::ErrorKind ErrWrongDirection{"frame direction is not server-to-client"};
inline const common::ErrorKind ErrNoCipher{"session cipher is not initialized"};

common::Result<common::Aead> newSessionAEAD(std::string_view name, common::ByteView key);

// The sealing and opening of data frames for one key session: sequence numbers, the
// replay window and the end of the key session. Sealing and opening never allocate.
class SessionCipher {
 public:
  SessionCipher(std::uint32_t sessionID, common::Aead aead);
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  std::uint32_t sessionID() const { return sessionID_; }
  bool ready() const { return aead_.has_value(); }

  // The next outbound sequence; ErrKeySessionExhausted (wrapped) at the threshold.
  common::Result<std::uint32_t> nextSeq();
  void seedSequence(std::uint32_t next);

  // Writes header + sealed plaintext to out (plaintext.size() + 28 bytes). The plaintext
  // may already sit at out + 12 (sealing in place).
  common::Status encrypt(std::uint32_t seq, common::ByteView plaintext, std::uint8_t* out);

  // Checks the header, opens into out (frame.size() - 28 bytes; out may alias the frame
  // at +12) and offers the sequence to the replay window. Returns the plaintext size.
  common::Result<std::size_t> decryptInto(common::ByteView frame, std::uint8_t* out);

  std::uint64_t replayDrops() const { return replayDrops_.load(); }

 private:
  std::uint32_t sessionID_ = 0;
  // One OpenSSL context per direction; each is used under its own lock because senders
  // seal concurrently and lane readers open concurrently.
  std::optional<common::Aead> aead_;
  std::mutex sealMu_;
  std::mutex openMu_;
  std::mutex seqMu_;
  std::uint32_t seq_ = 1;
  ReplayWindow replay_;
  std::atomic<std::uint64_t> replayDrops_{0};
};

// The 12-byte header of a frame: session id, sequence, direction label.
void writeFrameHeader(std::uint8_t* out, std::uint32_t sessionID, std::uint32_t seq,
                      bool clientToServer);

}  // namespace zr
