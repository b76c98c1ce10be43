// src/proxy/stack_tunnel.h
#pragma once

#include <memory>

#include "proxy/conn.h"

namespace userstack {
class Stack;
}

namespace proxy {

// The session's userspace stack as the proxy's tunnel. The stack must outlive the tunnel's
// attachment (the proxy-mode run detaches before it closes the stack).
std::shared_ptr<Tunnel> stackTunnel(userstack::Stack& stack);

}  // namespace proxy
