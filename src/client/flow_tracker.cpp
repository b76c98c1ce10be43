// The flow table: connections by key and by local port, with the owning executable.
#include "client/flow_tracker.h"

#include <algorithm>

namespace client {

// Turns a monitor's records into a live count of connections per executable. The receiver thread
// parses each record and passes it to handle, which keeps flows_ and byPort_ in step under mu_,
// while Census sums byPort_ under a shared lock. The stop token, the destructor and callers all
// end in the same Close, which must not run on the receiver thread because it joins it.
std::shared_ptr<FlowTracker> FlowTracker::start(std::stop_token ctx, std::unique_ptr<FlowMonitor> monitor,
                                                std::function<bool(std::uint32_t)> processFilter) {
  std::shared_ptr<FlowTracker> t(new FlowTracker(std::move(monitor)));
  // Set before the thread starts, since the receiver reads it without a lock.
  t->processFilter_ = std::move(processFilter);
  t->receiver_ = std::thread([p = t.get()] { p->receiveLoop(); });
  // A raw pointer, because a shared one stored in the tracker's own callback would keep the
  // tracker alive. If ctx has already ended, the callback runs during the emplace.
  FlowTracker* raw = t.get();
  t->onCtxEnd_.emplace(std::move(ctx), std::function<void()>([raw] { raw->Close(); }));
  return t;
}

FlowTracker::FlowTracker(std::unique_ptr<FlowMonitor> monitor) : monitor_(std::move(monitor)) {}

FlowTracker::~FlowTracker() {
  // The context watcher is gone (or has finished) before the members it uses.
  onCtxEnd_.reset();
  Close();
}

void FlowTracker::Close() {
  std::call_once(closeOnce_, [this] {
    monitor_->Shutdown();
    if (receiver_.joinable()) receiver_.join();
    monitor_->Close();
  });
}

void FlowTracker::receiveLoop() {
  FlowAddr record{};
  for (;;) {
    const FlowReceive r = monitor_->Receive(record);
    if (r.error == kFlowShutDown || r.error == kFlowInvalidHandle || r.error == kFlowAborted) return;
    if (r.error != 0) continue;
    // The reported size is capped at the buffer, so the span cannot run past record.
    if (auto flow = ParseFlowAddr(std::span<const std::uint8_t>(record.data(), std::min(r.size, record.size())))) handle(*flow);
  }
}

void FlowTracker::handle(const Flow& flow) {
  if (flow.loopback) return;
  const FlowKey key{flow.protocol, flow.localPort, flow.remotePort, flow.remoteAddr};
  const PortKey port{flow.protocol, flow.localPort};
  if (flow.event == kFlowEstablished) {
    // Looked up before mu_ is taken, so a slow lookup does not block Census.
    std::string exe = exeForPID(flow.processID);
    if (exe.empty()) return;
    std::unique_lock lock(mu_);
    // A repeated record for the same flow must not count twice.
    if (flows_.contains(key)) return;
    flows_.emplace(key, exe);
    auto it = byPort_.find(port);
    if (it != byPort_.end() && it->second.exe == exe) {
      ++it->second.refs;
    } else {
      // Another executable replaces the entry and starts at 1. If A had two flows on the port and
      // B opens one, the entry is B with 1, and A's later deletions leave it alone.
      byPort_[port] = PortEntry{std::move(exe), 1};
    }
  } else if (flow.event == kFlowDeleted) {
    std::unique_lock lock(mu_);
    auto f = flows_.find(key);
    if (f == flows_.end()) return;
    const std::string exe = std::move(f->second);
    flows_.erase(f);
    // A port taken over by another executable keeps that one's count.
    auto it = byPort_.find(port);
    if (it == byPort_.end() || it->second.exe != exe) return;
    if (--it->second.refs <= 0) byPort_.erase(it);
  }
}

std::map<std::string, int> FlowTracker::Census() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [port, entry] : byPort_) out[entry.exe] += entry.refs;
  return out;
}

std::string FlowTracker::exeForPID(std::uint32_t processID) {
  if (processID == 0 || processID == 4) return {};
  {
    std::lock_guard lock(pidMu_);
    if (auto it = pidCache_.find(processID); it != pidCache_.end()) return it->second;
  }
  std::string exe = !processFilter_ || processFilter_(processID) ? monitor_->ImageName(processID) : std::string();
  std::lock_guard lock(pidMu_);
  // The cache is emptied whole at the limit; entries are simply looked up again.
  if (pidCache_.size() >= kPidCacheLimit) pidCache_.clear();
  // Empty results are cached too, so a refused or unreadable process is not queried for every
  // flow.
  pidCache_[processID] = exe;
  return exe;
}

common::Result<std::shared_ptr<FlowTracker>> NewFlowTracker(std::stop_token ctx,
                                                            std::function<bool(std::uint32_t)> processFilter) {
  auto monitor = openFlowMonitor();
  if (!monitor) return std::move(monitor).error();
  return FlowTracker::start(std::move(ctx), std::move(*monitor), std::move(processFilter));
}

}  // namespace client
