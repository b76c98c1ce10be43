// src/proxy/relay.cpp
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <vector>

#include "proxy/server.h"

namespace proxy {

namespace {

constexpr std::size_t kCopyBuffer = 32768;

// Copy buffers are reused across connections.
class bufferPool {
 public:
  std::unique_ptr<std::vector<std::uint8_t>> get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique<std::vector<std::uint8_t>>(kCopyBuffer);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<std::vector<std::uint8_t>> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < 256) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;
};

bufferPool& pool() {
  static bufferPool p;
  return p;
}

// One direction: a clean end half-closes dst; any error closes both.
Task<void> copyOnce(StreamPtr src, StreamPtr dst) {
  auto buf = pool().get();
  for (;;) {
    auto n = co_await src->readSome(*buf);
    if (!n) {
      if (common::Is(n.error(), common::ErrEOF)) {
        dst->closeWrite();
      } else {
        src->close();
        dst->close();
      }
      break;
    }
    auto w = co_await dst->writeAll(std::span<const std::uint8_t>(buf->data(), *n));
    if (!w) {
      src->close();
      dst->close();
      break;
    }
  }
  pool().put(std::move(buf));
}

}  // namespace

Task<void> relay(StreamPtr a, StreamPtr b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (copyOnce(a, b) && copyOnce(b, a));
}

}  // namespace proxy
