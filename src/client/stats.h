// src/client/stats.h
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/options.h"

namespace client {

// "0 B", "1023 B", "1.0 KB", "1.5 KB", "1.0 MB"; factor 1024, at most "TB".
std::string formatBytes(std::uint64_t n);

// Totals and per-second rates of the bytes of IP packets that crossed the tunnel. Reports
// once at creation, then every second from its own thread, and once more on stop.
class StatsTracker {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit StatsTracker(StatsFunc callback, std::chrono::milliseconds period = std::chrono::seconds(1),
                        Now now = std::chrono::steady_clock::now);
  ~StatsTracker();
  StatsTracker(const StatsTracker&) = delete;
  StatsTracker& operator=(const StatsTracker&) = delete;

  void setAddresses(std::string tunnelIPv4, std::string tunnelIPv6, std::string serverIPv4);
  void addUpload(std::uint64_t n);
  void addDownload(std::uint64_t n);
  // Ends the reporting thread after one last report; once per tracker, waits for it.
  void stop();
  // One report now (the thread calls this every period).
  void emit();

 private:
  void loop();

  std::mutex mu_;
  std::chrono::system_clock::time_point startedAt_;
  std::uint64_t uploaded_ = 0;
  std::uint64_t downloaded_ = 0;
  std::chrono::steady_clock::time_point lastAt_;
  std::uint64_t lastUp_ = 0;
  std::uint64_t lastDown_ = 0;
  StatsFunc callback_;
  std::string tunnelIPv6_, serverIPv4_, tunnelIPv4_;
  std::chrono::milliseconds period_;
  Now now_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::once_flag stopOnce_;
  std::thread thread_;
};

// The rates of one report: byte differences over the seconds elapsed (1 when not above 0).
double ratePerSecond(std::uint64_t now, std::uint64_t before, double elapsedSeconds);

}  // namespace client
