// src/client/direct_routes.cpp
#include "client/direct_routes.h"

#include "wintunnel/network.h"
#include "zr/routing_policy.h"

namespace client {

// Watches the DNS answers in inbound packets and turns addresses of direct names into host routes
// around the tunnel, or hands them to a hook. inspect decides address by address and queues the
// route changes, which a worker thread carries out, so the packet path does not wait for them.
// finish closes the worker first and then removes what is still learned, so no addition can land
// after its removal.
void noDirectRoutes(std::string_view) {}

LearnedRouteOps LearnedRouteOps::platform() {
  return {[](std::string_view a) { return wintunnel::AddLearnedDirectRoute(a); },
          [](std::string_view a) { return wintunnel::RemoveLearnedDirectRoute(a); }};
}

// ops_ is declared before worker_, so it is set before the thread starts and outlives the join.
directRouteInstaller::directRouteInstaller(LearnedRouteOps ops)
    : ops_(std::move(ops)),
      worker_(kRouteQueueCapacity, [this](directRouteOp& op, bool draining) {
        // Errors are ignored: a failed addition stays learned until the next session.
        if (!op.add) {
          (void)ops_.remove(op.route);
        } else if (!draining) {
          (void)ops_.add(op.route);
        }
      }) {}

std::unique_ptr<directRouteInstaller> startDirectRouteInstaller(LearnedRouteOps ops) {
  return std::make_unique<directRouteInstaller>(std::move(ops));
}

DirectRouteLearner::DirectRouteLearner(const zr::RoutingPolicy& policy, std::optional<DirectRouteHook> hook,
                                       LearnedRouteOps ops)
    : policy_(policy), hook_(std::move(hook)), ops_(std::move(ops)) {
  if (!hook_) installer_ = startDirectRouteInstaller(ops_);
}

void DirectRouteLearner::inspect(std::span<const std::uint8_t> packet) {
  auto answer = zr::DNSAnswerForDirectRouting(policy_, packet);
  if (answer.name.empty()) return;
  for (auto& addr : answer.addresses) {
    if (answer.direct) {
      if (saturated_ || learned_.size() >= kMaxLearned) continue;
      if (declined_.count(addr) || learned_.count(addr)) continue;
      if (hook_) {
        (*hook_)(addr);
        learned_.insert(std::move(addr));
      } else if (installer_ && installer_->offer({addr, true})) {
        // Learned only once queued: when the queue is full, the next answer with this address
        // tries again.
        learned_.insert(std::move(addr));
      }
      continue;
    }
    if (!declined_.count(addr)) {
      if (declined_.size() >= kMaxDeclined) {
        saturated_ = true;
      } else {
        declined_.insert(addr);
      }
    }
    // erase returns 0 for an address that was not learned, so no removal is queued for it.
    if (learned_.erase(addr) == 0 || !installer_) continue;
    // A removal that cannot be queued now happens when the pump ends.
    if (!installer_->offer({addr, false})) learned_.insert(std::move(addr));
  }
}

void DirectRouteLearner::finish() {
  if (finished_) return;
  finished_ = true;
  if (!installer_) return;
  installer_->close();
  // This may include routes whose addition was skipped while draining; the results are ignored.
  for (const auto& addr : learned_) (void)ops_.remove(addr);
}

}  // namespace client
