// src/platform/windows/named_pipe.h
// The service link over a named pipe: the client's dialer with its owner check, and the
// service's listener with one pipe instance per client.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/win32.h"
#include "svcipc/conn.h"
#include "svcipc/service.h"

namespace platform::windows {

inline constexpr const wchar_t* kServicePipeName = L"\\\\.\\pipe\\ostrell";
// The account the service runs as.
inline constexpr const char* kLocalSystemSID = "S-1-5-18";

// The pipe's security: owned by the account this process runs as (the system account for
// the service), which with the system has full access; people logged on here read and write.
// The DACL is protected: nothing is inherited.
std::wstring servicePipeSecurity();

// Dials the pipe. No pipe is ErrServiceNotRunning; all instances busy is retried for 2 s.
// Before anything is written the server must be serverAccount: the pipe's owner, and the
// server process's token user where this process may read it. Anything else is
// ErrPipeNotSystem.
svcipc::Dialer namedPipeDialer(std::wstring name = kServicePipeName, std::string serverAccount = kLocalSystemSID);

// The service's end: a new instance waits for the next client as soon as one connects.
class NamedPipeListener {
 public:
  // The first instance of name: a pipe of that name made by anyone else first is an error.
  static common::Result<std::unique_ptr<NamedPipeListener>> Listen(std::wstring name = kServicePipeName,
                                                                   std::wstring security = servicePipeSecurity());
  ~NamedPipeListener();
  NamedPipeListener(const NamedPipeListener&) = delete;
  NamedPipeListener& operator=(const NamedPipeListener&) = delete;

  // The next client; ErrClosed after Close; svcipc::ErrAcceptTransient when the system could
  // not make the next instance (try again later).
  common::Result<std::shared_ptr<svcipc::Conn>> Accept();
  // From any thread: wakes a waiting Accept.
  void Close();

 private:
  NamedPipeListener(std::wstring name, std::wstring security);
  common::Result<HANDLE> newInstance(bool first);

  std::wstring name_;
  std::wstring security_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  HANDLE connected_ = nullptr;  // event of the pending connect
  HANDLE closing_ = nullptr;    // event set by Close
};

// The pipe handle of a connection made by this module, or nullptr.
HANDLE pipeHandle(svcipc::Conn& conn);

// Who is at the client end of a service connection (pipeClientPeer of its handle).
svcipc::PeerIdentity namedPipePeerIdentity();

}  // namespace platform::windows
