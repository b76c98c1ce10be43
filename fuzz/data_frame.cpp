// Data frames from the node. The first byte picks the cipher (bit 0) and the form (bit 1):
//   0: one frame as it arrives. The header checks come first, in order; what opens must seal
//      back to the same bytes under the same header; nothing else opens.
//   1: a run of frames the node seals with chosen sequence numbers, some damaged, misdirected
//      or foreign, opened in order (in place or not). Each outcome must be the one an ideal
//      65536-wide sliding window gives, and what opens is what was sealed.
#include <cstring>
#include <set>

#include "fuzz_support.h"
#include "zr/session_cipher.h"

namespace {

// The session of tests/fixtures/data_vectors.json, so its node frames open here.
constexpr std::uint32_t kSessionID = 0x1a2b3c4d;
constexpr std::uint8_t kKey[32] = {
    0x05, 0x5e, 0x63, 0xb1, 0x47, 0x80, 0x81, 0xbb, 0xaf, 0xa4, 0x64, 0xb1, 0xda, 0x64, 0x19, 0x96,
    0xb1, 0x72, 0x94, 0x73, 0xab, 0x3c, 0x9c, 0x2d, 0x51, 0x96, 0x12, 0xdc, 0xa4, 0x3a, 0x5b, 0xab};

struct CipherChoice {
  std::string_view name;
  common::AeadKind kind;
  std::size_t keySize;
};
constexpr CipherChoice kCiphers[2] = {
    {"aes-128-gcm", common::AeadKind::Aes128Gcm, 16},
    {"chacha20-poly1305", common::AeadKind::ChaCha20Poly1305, 32}};

// The node's side, written from the frame layout rather than with SessionCipher: the
// 12-byte header is the nonce, the plaintext is sealed after it.
common::Bytes nodeSeal(common::Aead& aead, std::uint32_t sessionID, std::uint32_t seq,
                       const char label[4], common::ByteView plaintext) {
  common::Bytes frame(zr::kFrameHeaderSize + plaintext.size() + zr::kFrameTagSize);
  common::storeBigEndian32(frame.data(), sessionID);
  common::storeBigEndian32(frame.data() + 4, seq);
  std::memcpy(frame.data() + 8, label, 4);
  const auto st = aead.seal(common::ByteView(frame.data(), zr::kFrameHeaderSize), plaintext, {},
                            frame.data() + zr::kFrameHeaderSize);
  FUZZ_CHECK(st);
  return frame;
}

// What a sliding window of the last 65536 sequence numbers accepts.
class IdealWindow {
 public:
  bool accept(std::uint32_t seq) {
    if (seq == 0) return false;
    if (highest_ >= 65536 && seq <= highest_ - 65536) return false;
    if (!seen_.insert(seq).second) return false;
    highest_ = std::max<std::uint64_t>(highest_, seq);
    return true;
  }
  std::uint32_t highest() const { return static_cast<std::uint32_t>(highest_); }

 private:
  std::uint64_t highest_ = 0;
  std::set<std::uint32_t> seen_;
};

void oneFrame(zr::SessionCipher& cipher, common::Aead& node, common::ByteView frame) {
  common::Bytes out(frame.size());
  auto n = cipher.decryptInto(frame, out.data());
  if (frame.size() < zr::kFrameOverhead) {
    FUZZ_CHECK(!n && common::Is(n.error(), zr::ErrPacketTooShort));
    return;
  }
  if (common::loadBigEndian32(frame.data()) != kSessionID) {
    FUZZ_CHECK(!n && common::Is(n.error(), zr::ErrSessionMismatch));
    return;
  }
  if (std::memcmp(frame.data() + 8, "S2C", 4) != 0) {
    FUZZ_CHECK(!n && common::Is(n.error(), zr::ErrWrongDirection));
    return;
  }
  if (!n) return;
  const std::uint32_t seq = common::loadBigEndian32(frame.data() + 4);
  FUZZ_CHECK_MSG(seq != 0, "a frame with sequence 0 opened");
  FUZZ_CHECK_EQ(*n, frame.size() - zr::kFrameOverhead);
  const auto resealed = nodeSeal(node, kSessionID, seq, "S2C", common::ByteView(out.data(), *n));
  FUZZ_CHECK_EQ(resealed, frame);
  // The same frame again is a replay.
  auto again = cipher.decryptInto(frame, out.data());
  FUZZ_CHECK(!again && common::Is(again.error(), zr::ErrFrameReplayed));
}

void frameRun(zr::SessionCipher& cipher, common::Aead& node, fuzz::Input in) {
  IdealWindow ideal;
  common::Bytes out;
  for (int i = 0; i < 512 && !in.empty(); ++i) {
    const std::uint8_t op = in.byte();
    const std::uint16_t v = in.u16();
    const std::uint32_t hi = ideal.highest();
    std::uint32_t seq = 0;
    switch (op & 3) {
      case 0: seq = hi + v; break;
      case 1: seq = hi - v; break;
      case 2: seq = hi - 65536u + (v % 5) - 2; break;  // around the window's edge
      default: seq = std::uint32_t{v} << 16 | op; break;
    }
    const std::uint8_t plaintext[4] = {op, static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v), 0x5a};
    const int fault = (op >> 2) & 7;
    auto frame = nodeSeal(node, fault == 7 ? kSessionID ^ 1 : kSessionID, seq,
                          fault == 6 ? "C2S" : "S2C", plaintext);
    if (fault == 5) frame[v % frame.size()] ^= static_cast<std::uint8_t>(1u << (op >> 5));

    const bool inPlace = (op & 0x20) != 0;
    std::uint8_t* dst = frame.data() + zr::kFrameHeaderSize;
    if (!inPlace) {
      out.assign(frame.size(), 0);
      dst = out.data();
    }
    auto n = cipher.decryptInto(frame, dst);
    const bool want = fault < 5 && ideal.accept(seq);
    FUZZ_CHECK_MSG(static_cast<bool>(n) == want, "item {}: seq {} (highest {}, fault {}): {}", i,
                   seq, hi, fault, n ? "opened" : n.error().message());
    if (!n) {
      if (fault < 5) FUZZ_CHECK(common::Is(n.error(), zr::ErrFrameReplayed) || seq == 0);
      continue;
    }
    FUZZ_CHECK_EQ(common::ByteView(dst, *n), common::ByteView(plaintext));
  }
  FUZZ_CHECK(cipher.replayDrops() <= 512);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const CipherChoice& c = kCiphers[mode & 1];
  auto aead = zr::newSessionAEAD(c.name, common::ByteView(kKey, 32));
  FUZZ_CHECK(aead);
  auto node = common::Aead::create(c.kind, common::ByteView(kKey, c.keySize));
  FUZZ_CHECK(node);
  zr::SessionCipher cipher(kSessionID, std::move(*aead));
  if ((mode & 2) == 0) {
    oneFrame(cipher, *node, in.rest());
  } else {
    frameRun(cipher, *node, in);
  }
  return 0;
}
