// src/platform/linux/unix_pipe.h
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/service.h"

namespace platform::linuxos {

// Where the service listens: its directory is root's, the socket is open to local users, and
// the service itself admits only root and the members of kServiceGroup.
inline constexpr const char* kServicePipePath = "/run/ostrell/ostrell.sock";
// Users who may drive the tunnel through the service, besides root: the package creates it,
// the administrator adds people to it.
inline constexpr const char* kServiceGroup = "ostrell";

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
  // The next client; ErrClosed after Close, svcipc::ErrAcceptTransient when descriptors or
  // memory ran out (try again later), any other error when the listener failed.
  common::Result<std::shared_ptr<svcipc::Conn>> Accept();
  void Close();

 private:
  explicit UnixPipeListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
  int spare_ = -1;  // given up to shed a connection when descriptors run out
};

// The connection over an already open socket descriptor (taken over).
std::shared_ptr<svcipc::Conn> socketConn(int fd);

// The uid of the process at the other end of a connection made by this module, or -1.
long peerUID(svcipc::Conn& conn);

// Who is at the other end, from the socket's peer credentials: root and the members of group
// (primary or supplementary, as the peer had them when it connected) are allowed.
svcipc::PeerIdentity unixPeerIdentity(std::string group = kServiceGroup);

}  // namespace platform::linuxos
