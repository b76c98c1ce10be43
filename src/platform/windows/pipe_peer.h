// src/platform/windows/pipe_peer.h
#pragma once

#include "common/error.h"
#include "common/win32.h"
#include "svcipc/service.h"

namespace platform::windows {

// Who is at the client end of the service's pipe instance, from the client process's token:
// the user is its SID ("S-1-5-21-…"); allowed are people logged on at this machine (the
// interactive group), the system account and administrators; a process belongs to the user
// when its token carries the same user SID.
common::Result<svcipc::Peer> pipeClientPeer(HANDLE pipe);

}  // namespace platform::windows
