// src/client/pumps.h
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "client/direct_routes.h"
#include "client/options.h"
#include "client/packet_device.h"
#include "client/packet_queue.h"
#include "client/stats.h"
#include "client/torrent.h"
#include "zr/session.h"

namespace client {


// Batch limits of the upload path.
struct BatchLimits {
  std::size_t packets = 0;
  std::size_t bytes = 0;
};
BatchLimits batchLimits(bool quicDatagrams, int tunnelMTU);

// The failure tolerance of the batch sender: one line when sends start failing, one when
// they recover, and a report after at least 3 failures over at least 5 seconds.
class SendFailures {
 public:
  using Clock = std::chrono::steady_clock;
  struct Verdict {
    std::optional<std::string> log;
    std::optional<common::Error> report;
  };
  std::optional<std::string> onSuccess();
  Verdict onFailure(const common::Error& err, Clock::time_point now);
  int count() const { return count_; }

 private:
  int count_ = 0;
  Clock::time_point first_{};
};

// The line about packets the device refused as malformed: at most one a second, with the
// count since the last line and in all.
class RefusedPacketsLog {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> onTotal(std::uint64_t total, Clock::time_point now);

 private:
  std::uint64_t logged_ = 0;
  std::optional<Clock::time_point> last_;
};

// The outbound pump: reads packet batches from the device on the calling thread, clamps,
// filters and queues them for the batch sender (started on the session's strand). Returns
// when stop is requested, the device fails, or a packet could not be queued.
void tunToZR(std::stop_token stop, PacketDevice& device, std::shared_ptr<zr::Session> session,
             StatsTracker& tracker, EventFunc event, ReportQueue& reports,
             const std::optional<DirectRouteHook>& hook);

// The batch sender over a packet queue.
boost::asio::awaitable<void> batchWriter(std::stop_token stop, std::shared_ptr<zr::Session> session,
                                         StatsTracker& tracker, PacketQueue& queue, ReportQueue& reports);

// The inbound pump: frames from the session to the device, on the session's strand.
boost::asio::awaitable<void> zrToTun(std::stop_token stop, PacketDevice& device,
                                     std::shared_ptr<zr::Session> session, StatsTracker& tracker,
                                     ReportQueue& reports, std::optional<DirectRouteHook> hook);

// The three tasks of a run: outbound pump, inbound pump and liveness watchdog. The
// outbound pump may wait on a gate first (the held adapter's previous reader).
class DataPumps {
 public:
  struct Start {
    std::stop_token stop;
    PacketDevice* device = nullptr;
    std::shared_ptr<zr::Session> session;
    StatsTracker* tracker = nullptr;
    EventFunc event;
    ReportQueue* reports = nullptr;
    std::optional<DirectRouteHook> hook;
    std::function<void()> beforeOutbound;  // runs on the outbound thread first
    std::function<void()> afterOutbound;   // runs when the outbound pump returned
  };
  explicit DataPumps(Start s);
  ~DataPumps();
  DataPumps(const DataPumps&) = delete;
  DataPumps& operator=(const DataPumps&) = delete;

  // Until all three have returned.
  void wait();

 private:
  struct Waiter;
  std::shared_ptr<Waiter> waiter_;
  std::thread outbound_;
};

// The proxy-mode form: the three tasks with a report queue of their own.
struct dataPumps {
  ReportQueue errCh;
  std::unique_ptr<DataPumps> tasks;
  void wait() {
    if (tasks) tasks->wait();
  }
};
std::unique_ptr<dataPumps> startDataPumps(std::stop_token stop, PacketDevice& device,
                                          std::shared_ptr<zr::Session> session, StatsTracker& tracker,
                                          EventFunc event, std::optional<DirectRouteHook> hook);

}  // namespace client
