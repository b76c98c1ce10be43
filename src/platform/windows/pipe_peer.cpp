// src/platform/windows/pipe_peer.cpp
#include "platform/windows/pipe_peer.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/windows/win_util.h"

namespace platform::windows {

namespace {

// The token's information of one class, sized by the first call.
common::Result<std::vector<std::uint8_t>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what, const char* name) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return lastError(name);
  std::vector<std::uint8_t> buf(size);
  if (!::GetTokenInformation(token, what, buf.data(), size, &size)) return lastError(name);
  return buf;
}

common::Result<Handle> processToken(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastError("OpenProcess");
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return lastError("OpenProcessToken");
  return Handle(token);
}

// The user SID of a process's token, as bytes.
common::Result<std::vector<std::uint8_t>> processUser(DWORD pid) {
  auto token = processToken(pid);
  if (!token) return std::move(token).error();
  auto info = tokenInfo(token->get(), TokenUser, "GetTokenInformation(TokenUser)");
  if (!info) return std::move(info).error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info->data());
  const DWORD n = ::GetLengthSid(user->User.Sid);
  const auto* p = static_cast<const std::uint8_t*>(user->User.Sid);
  return std::vector<std::uint8_t>(p, p + n);
}

bool holdsGroup(const TOKEN_GROUPS& groups, WELL_KNOWN_SID_TYPE type) {
  std::uint8_t want[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(want);
  if (!::CreateWellKnownSid(type, nullptr, want, &size)) return false;
  for (DWORD i = 0; i < groups.GroupCount; ++i) {
    const auto& g = groups.Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) != 0 && ::EqualSid(g.Sid, want)) return true;
  }
  return false;
}

}  // namespace

common::Result<svcipc::Peer> pipeClientPeer(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return lastError("GetNamedPipeClientProcessId");
  auto token = processToken(pid);
  if (!token) return std::move(token).error();
  auto userInfo = tokenInfo(token->get(), TokenUser, "GetTokenInformation(TokenUser)");
  if (!userInfo) return std::move(userInfo).error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(userInfo->data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return lastError("ConvertSidToStringSid");
  svcipc::Peer peer;
  peer.user = narrow(text);
  ::LocalFree(text);

  std::uint8_t system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(system);
  const bool isSystem = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) &&
                        ::EqualSid(user->User.Sid, system);
  auto groupsInfo = tokenInfo(token->get(), TokenGroups, "GetTokenInformation(TokenGroups)");
  if (!groupsInfo) return std::move(groupsInfo).error();
  const auto& groups = *reinterpret_cast<const TOKEN_GROUPS*>(groupsInfo->data());
  peer.allowed = isSystem || holdsGroup(groups, WinInteractiveSid) || holdsGroup(groups, WinBuiltinAdministratorsSid);
  if (!peer.allowed) {
    peer.refusal = "служба ostrell: пользователю " + peer.user +
                   " не разрешено управлять туннелем — нужен вход в систему на этом компьютере";
  }
  const auto* sid = static_cast<const std::uint8_t*>(user->User.Sid);
  peer.ownsProcess = [want = std::vector<std::uint8_t>(sid, sid + ::GetLengthSid(user->User.Sid))](std::uint32_t p) {
    auto other = processUser(p);
    return other && *other == want;
  };
  return peer;
}

}  // namespace platform::windows
