// testnode/data_frames.cpp
#include "testnode/data_frames.h"

#include <algorithm>

namespace testnode {
namespace {

// Big-endian, keeping only the low 16 bits of v.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

}  // namespace

bool NodeReplayWindow::accept(std::uint32_t seq) {
  if (seq == 0) return false;
  if (seq > highest_) {
    const std::uint64_t ahead = seq - highest_;
    // A jump of a whole width makes every held bit stale: from 10 to 65546, nothing old is still
    // inside the window.
    if (ahead >= kWidth) {
      bits_.fill(0);
    } else {
      // The slots of the sequences skipped over held numbers a whole width older.
      for (std::uint64_t s = highest_ + 1; s <= seq; ++s) reset(s);
    }
    highest_ = seq;
    set(seq);
    return true;
  }
  // With 70000 as the highest, 4464 is refused as too old, while 4465 still has a slot to check.
  if (highest_ - seq >= kWidth) return false;
  if (test(seq)) return false;
  set(seq);
  return true;
}

std::size_t superframeFragmentBytes(std::size_t frameSize, std::size_t fragmentSize) {
  if (frameSize == 0 || frameSize > kMaxSuperframe) return 0;
  // The division rounds up so the count stays within kMaxFragments. A frame of 262144 bytes with
  // fragmentSize 1200 would need 219 fragments, so each carries 2048 bytes instead.
  return std::max<std::size_t>({fragmentSize, (frameSize + kMaxFragments - 1) / kMaxFragments, 1});
}

std::size_t writeFragment(std::uint8_t* d, std::uint32_t sessionID, std::uint32_t superframeID,
                          ByteView frame, std::size_t per, std::size_t i) {
  // A frame of 2500 bytes with per 1200 gives 3 fragments, the last holding 100 bytes. per must
  // not be 0, and i must be below count or the subtraction for len wraps around.
  const std::size_t count = (frame.size() + per - 1) / per;
  const std::size_t off = i * per;
  const std::size_t len = std::min(per, frame.size() - off);
  put32(d, sessionID);
  d[4] = 'z';
  d[5] = 'r';
  d[6] = 'S';
  d[7] = 'F';
  put32(d + 8, superframeID);
  put16(d + 12, std::uint32_t(i));
  put16(d + 14, std::uint32_t(count));
  put32(d + 16, std::uint32_t(frame.size()));
  std::copy_n(frame.begin() + std::ptrdiff_t(off), len, d + kFragmentHeaderSize);
  return kFragmentHeaderSize + len;
}

std::vector<Bytes> splitSuperframe(std::uint32_t sessionID, std::uint32_t superframeID,
                                   ByteView frame, std::size_t fragmentSize) {
  std::vector<Bytes> out;
  const std::size_t per = superframeFragmentBytes(frame.size(), fragmentSize);
  if (per == 0) return out;
  const std::size_t count = (frame.size() + per - 1) / per;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Sized for a full fragment, then cut to what was written, which is shorter only for the last
    // one.
    Bytes d(kFragmentHeaderSize + per);
    d.resize(writeFragment(d.data(), sessionID, superframeID, frame, per, i));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace testnode
