// A small raw client for the node's stream carriers: blocking sockets with timeouts, and
// frames sealed and opened by the client's own cipher code, so the node meets a peer it
// did not write.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/random.h"
#include "testnode/data_sessions.h"
#include "zr/session_cipher.h"

namespace rawclient {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}
inline Bytes prefixed(ByteView frame) {
  Bytes b(4 + frame.size());
  put32(b.data(), std::uint32_t(frame.size()));
  if (!frame.empty()) std::memcpy(b.data() + 4, frame.data(), frame.size());
  return b;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The client's end of one session: its id and key, sealing "C2S" frames and opening "S2C"
// ones with the client's cipher.
class ClientSession {
 public:
  // A fresh random id and key, registered with the node as a session of these settings.
  static std::unique_ptr<ClientSession> make(testnode::DataSession settings = {}) {
    auto c = std::unique_ptr<ClientSession>(new ClientSession());
    std::array<std::uint8_t, 4> id{};
    do {
      (void)common::randomFill(id);
      c->id = get32(id.data());
    } while (c->id == 0);
    (void)common::randomFill(c->key);
    settings.id = c->id;
    settings.key = c->key;
    if (settings.tunnelIPv4 == std::array<std::uint8_t, 4>{}) settings.tunnelIPv4 = {10, 8, 0, 2};
    c->settings = settings;
    c->cipher = std::make_unique<zr::SessionCipher>(
        c->id, std::move(*zr::newSessionAEAD(settings.aes128 ? "aes-128-gcm" : "chacha20-poly1305", c->key)));
    return c;
  }

  // One sealed frame (no prefix).
  Bytes frame(ByteView plaintext) {
    Bytes f(plaintext.size() + zr::kFrameOverhead);
    (void)cipher->encrypt(*cipher->nextSeq(), plaintext, f.data());
    return f;
  }
  Bytes frame(std::uint8_t type, ByteView payload) {
    Bytes p(1 + payload.size());
    p[0] = type;
    if (!payload.empty()) std::memcpy(p.data() + 1, payload.data(), payload.size());
    return frame(p);
  }
  // A whole stream frame: the length prefix and the sealed frame.
  Bytes stream(std::uint8_t type, ByteView payload) { return prefixed(frame(type, payload)); }

  // The plaintext of a node frame; nothing when it does not open.
  std::optional<Bytes> open(ByteView frame) {
    Bytes out(frame.size());
    auto n = cipher->decryptInto(frame, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
  }

  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> key{};
  testnode::DataSession settings;

 private:
  ClientSession() = default;
  std::unique_ptr<zr::SessionCipher> cipher;
};

// A TCP connection to the node with 5-second send and receive timeouts.
class RawConn {
 public:
  RawConn(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    error_ = connected_ ? 0 : errno;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  bool send(ByteView b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += std::size_t(n);
    }
    return true;
  }
  // Exactly n bytes; false on end of stream, error or timeout (eof() tells the first).
  bool readExactly(std::uint8_t* out, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
      const ssize_t r = ::recv(fd_, out + off, n - off, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) {
        eof_ = true;
        return false;
      }
      if (r < 0) return false;
      off += std::size_t(r);
    }
    return true;
  }
  // The next stream frame (without its prefix); nothing at the end of the stream or after
  // the timeout.
  std::optional<Bytes> readFrame() {
    std::uint8_t head[4];
    if (!readExactly(head, 4)) return std::nullopt;
    Bytes f(get32(head));
    if (!readExactly(f.data(), f.size())) return std::nullopt;
    return f;
  }
  // True when the node closes the connection (frames before the end are skipped); false
  // when the timeout passes first.
  bool closedByNode() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0) return false;
    }
  }
  bool eof() const { return eof_; }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  bool eof_ = false;
};

}  // namespace rawclient
