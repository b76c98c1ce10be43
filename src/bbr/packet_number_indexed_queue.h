// src/bbr/packet_number_indexed_queue.h
#pragma once

#include <cstddef>
#include <cstdint>

#include "bbr/ring_buffer.h"

namespace bbr {

// Entries indexed by packet number, inserted in increasing order, removed in any order.
// Holes left by skipped packet numbers cost one empty slot each; the front is trimmed to
// the lowest present entry, so in-order use is amortised O(1).
template <class T>
class PacketNumberIndexedQueue {
 public:
  // Null when the packet has no entry.
  T* GetEntry(std::int64_t packetNumber) {
    Entry* e = entry(packetNumber);
    return e != nullptr ? &e->value : nullptr;
  }
  const T* GetEntry(std::int64_t packetNumber) const {
    return const_cast<PacketNumberIndexedQueue*>(this)->GetEntry(packetNumber);
  }

  // False when packetNumber is negative or not past the last one inserted.
  bool Emplace(std::int64_t packetNumber, T value) {
    if (packetNumber < 0) return false;
    if (IsEmpty()) {
      entries_.clear();
      entries_.pushBack(Entry{std::move(value), true});
      firstPacket_ = packetNumber;
      present_ = 1;
      return true;
    }
    if (packetNumber <= LastPacket()) return false;
    // Fill the skipped numbers with empty slots.
    const auto offset = static_cast<std::size_t>(packetNumber - firstPacket_);
    while (entries_.size() < offset) entries_.pushBack(Entry{});
    entries_.pushBack(Entry{std::move(value), true});
    ++present_;
    return true;
  }

  bool Remove(std::int64_t packetNumber) {
    Entry* e = entry(packetNumber);
    if (e == nullptr) return false;
    e->present = false;
    --present_;
    if (packetNumber == firstPacket_) cleanup();
    return true;
  }

  // Removes every entry below packetNumber.
  void RemoveUpTo(std::int64_t packetNumber) {
    while (!entries_.empty() && firstPacket_ >= 0 && firstPacket_ < packetNumber) {
      if (entries_.front().present) --present_;
      entries_.popFront();
      ++firstPacket_;
    }
    cleanup();
  }

  bool IsEmpty() const { return present_ == 0; }
  std::size_t NumberOfPresentEntries() const { return present_; }
  std::size_t EntrySlotsUsed() const { return entries_.size(); }
  // -1 when empty.
  std::int64_t FirstPacket() const { return firstPacket_; }
  std::int64_t LastPacket() const {
    if (IsEmpty()) return -1;
    return firstPacket_ + static_cast<std::int64_t>(entries_.size()) - 1;
  }

 private:
  struct Entry {
    T value{};
    bool present = false;
  };

  Entry* entry(std::int64_t packetNumber) {
    if (packetNumber < 0 || IsEmpty() || packetNumber < firstPacket_) return nullptr;
    const auto offset = static_cast<std::uint64_t>(packetNumber - firstPacket_);
    if (offset >= entries_.size()) return nullptr;
    Entry& e = entries_[static_cast<std::size_t>(offset)];
    return e.present ? &e : nullptr;
  }

  void cleanup() {
    while (!entries_.empty() && !entries_.front().present) {
      entries_.popFront();
      ++firstPacket_;
    }
    if (entries_.empty()) firstPacket_ = -1;
  }

  RingBuffer<Entry> entries_;
  std::size_t present_ = 0;
  std::int64_t firstPacket_ = -1;
};

}  // namespace bbr
