// src/zr/superframes.h
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace zr {

inline constexpr std::size_t kSuperframeHeaderSize = 20;
inline constexpr std::uint16_t kSuperframeMaxFragments = 128;
inline constexpr std::uint32_t kSuperframeMaxTotal = 262144;
// Bounds on what forged fragments (the session id travels in clear) can make us hold.
inline constexpr std::size_t kSuperframeMaxPending = 64;

// True when the datagram is a superframe fragment rather than a data frame.
bool isSuperframeFragment(common::ByteView datagram);

// Reassembles frames that the node split over several datagrams. Used by the session's
// single reader only, so it has no lock.
class SuperframeTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Outcome {
    bool complete = false;  // frame() holds the reassembled frame until the next call
  };

  // Consumes one fragment; a datagram that is not one is refused. Errors are those of the
  // fragment alone.
  common::Result<Outcome> consume(std::uint32_t sessionID, common::ByteView fragment,
                                  Clock::time_point now);
  common::ByteView frame() const { return frame_; }
  std::size_t pending() const { return table_.size(); }

 private:
  struct Reassembly {
    std::uint32_t totalLength = 0;
    std::uint16_t fragmentCount = 0;
    std::uint16_t received = 0;
    std::size_t receivedBytes = 0;
    std::vector<common::Bytes> parts;
    std::vector<bool> filled;
    Clock::time_point createdAt;
  };

  void cleanup(Clock::time_point now);
  void evictOldest();

  std::unordered_map<std::uint32_t, Reassembly> table_;
  common::Bytes frame_;
};

}  // namespace zr
