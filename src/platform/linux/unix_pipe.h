// src/platform/linux/unix_pipe.h
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "svcipc/conn.h"

namespace platform::linuxos {

// Where the service listens: its directory is root's, the socket is open to local users.
inline constexpr const char* kServicePipePath = "/run/ostrell/ostrell.sock";

// Dials the service's Unix socket. A socket that does not exist or nobody listens on is
// ErrServiceNotRunning; one whose listener is not root is ErrPipeNotSystem, refused before
// anything is written.
svcipc::Dialer unixPipeDialer(std::string path = kServicePipePath);

// The service's end.
class UnixPipeListener {
 public:
  // Binds path (replacing a stale socket), open to every local user.
  static common::Result<std::unique_ptr<UnixPipeListener>> Listen(const std::string& path);
  ~UnixPipeListener();
  // The next client; an error after Close.
  common::Result<std::shared_ptr<svcipc::Conn>> Accept();
  void Close();

 private:
  explicit UnixPipeListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The connection over an already open socket descriptor (taken over).
std::shared_ptr<svcipc::Conn> socketConn(int fd);

// The uid of the process at the other end of a connection made by this module, or -1.
long peerUID(svcipc::Conn& conn);

}  // namespace platform::linuxos
