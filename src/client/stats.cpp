// src/client/stats.cpp
#include "client/stats.h"

#include <array>

namespace client {

// Formats byte counts and turns running traffic totals into periodic reports. Uploads and
// downloads are added under one mutex; each report takes a snapshot under it and derives rates
// from the difference to the previous report. A worker thread sleeps on a condition variable with
// its own mutex and stop flag, so stopping does not contend with the counters. The callback runs
// with neither mutex held.
std::string formatBytes(std::uint64_t n) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} {}", n, kUnits[0]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

double ratePerSecond(std::uint64_t now, std::uint64_t before, double elapsedSeconds) {
  // Written as a negation so that NaN is caught along with zero and negatives. 3000 against 1000
  // over 2 s gives 1000 per second.
  if (!(elapsedSeconds > 0)) elapsedSeconds = 1;
  return static_cast<double>(now - before) / elapsedSeconds;
}

// lastAt_ is initialized from the parameter before now is moved into now_; this follows the
// declaration order in the class, so keep lastAt_ ahead of now_ there.
StatsTracker::StatsTracker(StatsFunc callback, std::chrono::milliseconds period, Now now)
    : startedAt_(std::chrono::system_clock::now()),
      lastAt_(now()),
      callback_(std::move(callback)),
      period_(period),
      now_(std::move(now)) {
  emit();
  thread_ = std::thread([this] { loop(); });
}

StatsTracker::~StatsTracker() { stop(); }

void StatsTracker::loop() {
  std::unique_lock lock(stopMu_);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stopped_) {
    if (stopCv_.wait_until(lock, next, [&] { return stopped_; })) break;
    // Advancing from the old deadline keeps a slow callback from shifting the schedule; missed
    // reports follow at once.
    next += period_;
    lock.unlock();
    emit();
    lock.lock();
  }
  lock.unlock();
  emit();
}

// A second caller blocks until the first has joined the thread. Must not be called from the
// callback on the reporting thread, which would then join itself.
void StatsTracker::stop() {
  std::call_once(stopOnce_, [&] {
    {
      std::lock_guard lock(stopMu_);
      stopped_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

void StatsTracker::setAddresses(std::string tunnelIPv4, std::string tunnelIPv6, std::string serverIPv4) {
  std::lock_guard lock(mu_);
  tunnelIPv4_ = std::move(tunnelIPv4);
  tunnelIPv6_ = std::move(tunnelIPv6);
  serverIPv4_ = std::move(serverIPv4);
}

void StatsTracker::addUpload(std::uint64_t n) {
  std::lock_guard lock(mu_);
  uploaded_ += n;
}

void StatsTracker::addDownload(std::uint64_t n) {
  std::lock_guard lock(mu_);
  downloaded_ += n;
}

void StatsTracker::emit() {
  if (!callback_) return;
  Stats s;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    const double elapsed = std::chrono::duration<double>(now - lastAt_).count();
    s.StartedAt = startedAt_;
    s.UploadedBytes = uploaded_;
    s.DownloadedBytes = downloaded_;
    s.UploadBps = ratePerSecond(uploaded_, lastUp_, elapsed);
    s.DownloadBps = ratePerSecond(downloaded_, lastDown_, elapsed);
    s.TunnelIPv6 = tunnelIPv6_;
    s.ServerIPv4 = serverIPv4_;
    s.TunnelIPv4 = tunnelIPv4_;
    // The baseline moves under the same lock as the snapshot, so bytes added meanwhile count in
    // the next report, neither lost nor counted twice.
    lastAt_ = now;
    lastUp_ = uploaded_;
    lastDown_ = downloaded_;
  }
  callback_(s);
}

}  // namespace client
