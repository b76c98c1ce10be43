// src/bbr/ring_buffer.h
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace bbr {

// A growable FIFO ring: the per-packet send states and the sampler's A0 candidates live
// here. It starts with room for 256 items and doubles when full, so a steady flow stops
// allocating once the ring has grown to its window.
template <class T>
class RingBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 256;

  RingBuffer() : items_(kInitialCapacity) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return items_.size(); }

  T& operator[](std::size_t i) {
    assert(i < size_);
    return items_[slot(i)];
  }
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return items_[slot(i)];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void pushBack(T value) {
    if (size_ == items_.size()) grow();
    items_[slot(size_)] = std::move(value);
    ++size_;
  }

  void popFront() { popFrontN(1); }

  // Drops the first n items (all of them when n exceeds the size).
  void popFrontN(std::size_t n) {
    if (n > size_) n = size_;
    for (std::size_t i = 0; i < n; ++i) items_[slot(i)] = T{};
    head_ = slot(n);
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  void clear() { popFrontN(size_); }

 private:
  // The capacity is always a power of two.
  std::size_t slot(std::size_t i) const { return (head_ + i) & (items_.size() - 1); }

  void grow() {
    std::vector<T> bigger(items_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(items_[slot(i)]);
    items_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace bbr
