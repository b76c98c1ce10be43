// The service's view of a pipe client, over a real named pipe of this process.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <string>

#include "platform/windows/pipe_peer.h"
#include "platform/windows/win_util.h"

namespace {

using platform::windows::Handle;

TEST(PipePeer, TheClientsTokenNamesItsUserAndItsProcesses) {
  const std::wstring name = L"\\\\.\\pipe\\ostrell-peer-test-" + std::to_wstring(::GetCurrentProcessId());
  Handle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                   4096, 0, nullptr));
  ASSERT_TRUE(server) << ::GetLastError();
  Handle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << ::GetLastError();
  ASSERT_TRUE(::ConnectNamedPipe(server.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED);

  auto peer = platform::windows::pipeClientPeer(server.get());
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->user.rfind("S-1-5-", 0), 0u) << peer->user;
  ASSERT_TRUE(peer->ownsProcess);
  EXPECT_TRUE(peer->ownsProcess(::GetCurrentProcessId())) << "this process is the client's";
  EXPECT_FALSE(peer->ownsProcess(0x7ffffff0)) << "no such process";
  if (!peer->allowed) {
    EXPECT_NE(peer->refusal.find(peer->user), std::string::npos) << peer->refusal;
  }

  EXPECT_FALSE(platform::windows::pipeClientPeer(::GetCurrentProcess()).ok()) << "a handle that is no pipe";
}

}  // namespace
