// src/zr/superframes.cpp
#include "zr/superframes.h"

#include <cstring>

namespace zr {
namespace {

// Rebuilds a frame from numbered fragments that arrive as separate datagrams in any order. A
// fragment that passes the magic, session and range checks is stored in a table entry under its
// id; once every index is filled, the parts are joined into frame_ and the entry is dropped.
// Entries also go when fragments contradict each other, when they are over two seconds old as the
// next valid fragment arrives, or when a new id needs room.
constexpr std::uint8_t kMagic[4] = {'z', 'r', 'S', 'F'};
constexpr auto kMaxAge = std::chrono::seconds(2);

}  // namespace

bool isSuperframeFragment(common::ByteView d) {
  // The size test comes first, so the comparison cannot read past the end of a short datagram.
  return d.size() >= kSuperframeHeaderSize && std::memcmp(d.data() + 4, kMagic, 4) == 0;
}

void SuperframeTable::cleanup(Clock::time_point now) {
  for (auto it = table_.begin(); it != table_.end();) {
    // Age counts from the first fragment; later ones do not extend it.
    if (now - it->second.createdAt > kMaxAge) it = table_.erase(it);
    else ++it;
  }
}

void SuperframeTable::evictOldest() {
  auto oldest = table_.begin();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (it->second.createdAt < oldest->second.createdAt) oldest = it;
  }
  if (oldest != table_.end()) table_.erase(oldest);
}

common::Result<SuperframeTable::Outcome> SuperframeTable::consume(std::uint32_t sessionID,
                                                                  common::ByteView d,
                                                                  Clock::time_point now) {
  // Callers check before they call, but the table must not trust any of them to.
  if (!isSuperframeFragment(d)) return common::Error("not a UDP superframe fragment");
  if (common::loadBigEndian32(d.data()) != sessionID) {
    return common::Error("UDP superframe session mismatch");
  }
  const std::uint32_t id = common::loadBigEndian32(d.data() + 8);
  const std::uint16_t index = common::loadBigEndian16(d.data() + 12);
  const std::uint16_t count = common::loadBigEndian16(d.data() + 14);
  const std::uint32_t total = common::loadBigEndian32(d.data() + 16);
  const auto body = d.subspan(kSuperframeHeaderSize);
  // index < count keeps the accesses to parts and filled in range: with a count of 3, only 0 to 2
  // pass.
  if (count == 0 || count > kSuperframeMaxFragments || index >= count || total == 0 ||
      total > kSuperframeMaxTotal) {
    table_.erase(id);
    return common::Error("invalid UDP superframe header");
  }
  if (body.empty() || body.size() > total) {
    table_.erase(id);
    return common::Error("invalid UDP superframe fragment");
  }
  // Runs before the lookup, so a reused id starts a new entry instead of joining expired parts.
  cleanup(now);
  auto it = table_.find(id);
  if (it == table_.end()) {
    if (table_.size() >= kSuperframeMaxPending) evictOldest();
    Reassembly r;
    r.totalLength = total;
    r.fragmentCount = count;
    r.parts.resize(count);
    r.filled.assign(count, false);
    r.createdAt = now;
    it = table_.emplace(id, std::move(r)).first;
  }
  Reassembly& r = it->second;
  if (r.totalLength != total || r.fragmentCount != count) {
    table_.erase(it);
    return common::Error("UDP superframe metadata changed");
  }
  // A repeated index is ignored: the first copy stays and the counters do not move.
  if (!r.filled[index]) {
    // More bytes than announced can never complete correctly: stop holding them now.
    if (r.receivedBytes + body.size() > r.totalLength) {
      table_.erase(it);
      return common::Error("UDP superframe length mismatch");
    }
    r.parts[index].assign(body.begin(), body.end());
    r.filled[index] = true;
    ++r.received;
    r.receivedBytes += body.size();
  }
  if (r.received < r.fragmentCount) return Outcome{};
  // All indices can be present and the sum still fall short: two parts of 1400 bytes against a
  // total of 3000 give 2800, which is refused.
  const bool lengthOK = r.receivedBytes == r.totalLength;
  frame_.clear();
  if (lengthOK) {
    frame_.reserve(r.totalLength);
    for (const auto& part : r.parts) frame_.insert(frame_.end(), part.begin(), part.end());
  }
  // Ends the life of r, so the length verdict and the joined bytes are taken before it.
  table_.erase(it);
  if (!lengthOK) return common::Error("UDP superframe length mismatch");
  return Outcome{true};
}

}  // namespace zr
