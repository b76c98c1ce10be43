// src/zr/carrier.h
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"

namespace zr {

// Opens one sealed frame into the session's plaintext buffer (valid until the next call).
class FrameOpener {
 public:
  virtual common::Result<common::ByteView> decrypt(common::ByteView frame) = 0;

 protected:
  ~FrameOpener() = default;
};

// One data-path transport of a session. Each transport keeps its own rules (what it
// skips, what ends it) inside its class.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // Sends one sealed frame. The bytes are valid only until the call first suspends, so a
  // carrier that cannot send at once copies them.
  virtual boost::asio::awaitable<common::Status> send(common::ByteView frame) = 0;
  // Reads the next frame from the node and opens it with opener; the plaintext (type byte
  // first) is valid until the next read.
  virtual boost::asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) = 0;
  // One deadline for reads and writes; a zero time point clears it.
  virtual void setDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual common::Status close() = 0;
  virtual std::optional<boost::asio::ip::address_v4> serverIPv4() const = 0;
};

}  // namespace zr
