// testnode/data_frames.h
// The node side of data frames and superframes, written apart from the client's code on
// purpose: a misreading of the format on one side must not be mirrored on the other.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace testnode {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kDataHeaderSize = 12;
inline constexpr std::size_t kDataTagSize = 16;
// "zrSF" read as a big-endian number: the node never seals a frame with this sequence,
// or the client would take the frame for a fragment.
inline constexpr std::uint32_t kSuperframeMagic = 0x7A725346;
inline constexpr std::size_t kFragmentHeaderSize = 20;
inline constexpr std::size_t kMaxFragments = 128;
inline constexpr std::size_t kMaxSuperframe = 262144;

// The node's replay window over the client's sequences: a bitmap indexed by sequence
// modulo the width, cleared as the highest sequence moves on.
class NodeReplayWindow {
 public:
  static constexpr std::uint64_t kWidth = 65536;
  // False for 0, for sequences 65536 or more behind the highest, and for repeats.
  bool accept(std::uint32_t seq);

 private:
  bool test(std::uint64_t seq) const { return (bits_[(seq % kWidth) / 64] >> (seq % 64)) & 1; }
  void set(std::uint64_t seq) { bits_[(seq % kWidth) / 64] |= std::uint64_t(1) << (seq % 64); }
  void reset(std::uint64_t seq) { bits_[(seq % kWidth) / 64] &= ~(std::uint64_t(1) << (seq % 64)); }

  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kWidth / 64> bits_{};
};

// Splits one sealed frame into superframe fragments, each at most fragmentSize bytes after
// the header (more when 128 fragments would not hold the frame). Empty when the frame is
// empty or larger than a superframe may be.
std::vector<Bytes> splitSuperframe(std::uint32_t sessionID, std::uint32_t superframeID,
                                   ByteView frame, std::size_t fragmentSize);

// The same split without allocating: the bytes per fragment for a frame of frameSize
// (0 when the frame cannot be split), and fragment i written to out, which must hold
// kFragmentHeaderSize + per bytes; returns the fragment's size.
std::size_t superframeFragmentBytes(std::size_t frameSize, std::size_t fragmentSize);
std::size_t writeFragment(std::uint8_t* out, std::uint32_t sessionID, std::uint32_t superframeID,
                          ByteView frame, std::size_t per, std::size_t i);

}  // namespace testnode
