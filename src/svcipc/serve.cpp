// src/svcipc/serve.cpp
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "svcipc/service.h"

namespace svcipc {

common::Status ServeConnections(TunnelService& svc, const AcceptFunc& accept, const TunnelService::Log& log) {
  auto backoff = std::chrono::milliseconds(0);
  std::size_t transient = 0;
  auto lastTransientLog = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto conn = accept();
    if (conn) {
      backoff = std::chrono::milliseconds(0);
      svc.Accept(std::move(*conn));
      continue;
    }
    if (common::Is(conn.error(), common::ErrClosed)) return {};
    const bool shed = common::Is(conn.error(), ErrAcceptShed);
    if (shed || common::Is(conn.error(), ErrAcceptTransient)) {
      // Out of descriptors or memory: the connections we hold end by their deadlines; keep
      // serving. A turned-away connection was progress, so only a failed accept waits.
      const auto now = std::chrono::steady_clock::now();
      ++transient;
      if (now - lastTransientLog >= std::chrono::seconds(1)) {
        log(fmt::format("ostrell-service: {} — backing off ({} since the last report)", conn.error().message(),
                        transient));
        lastTransientLog = now;
        transient = 0;
      }
      if (!shed) {
        backoff = std::min(std::chrono::milliseconds(200), std::max(std::chrono::milliseconds(5), backoff * 2));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    return std::move(conn).error();
  }
}

}  // namespace svcipc
