// src/client/pumps.cpp
#include "client/pumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "client/mss_clamp.h"
#include "client/session_start.h"
#include "client/watchdog.h"
#include "common/log.h"
#include "common/text.h"
#include "wintunnel/network.h"
#include "zr/session_cipher.h"

namespace client {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPacketQueueCapacity = 256;
constexpr auto kSendFailureGrace = std::chrono::seconds(5);
constexpr int kSendFailureCount = 3;

}  // namespace

BatchLimits batchLimits(bool quicDatagrams, int tunnelMTU) {
  const int mtu = tunnelMTU < 1 ? kDefaultMTU : tunnelMTU;
  if (quicDatagrams) return {1, static_cast<std::size_t>(tunnelMTU) + 64};
  // Nine MTUs, held between 9000 and 24000 bytes: MTU 1400 gives 12600, 900 gives 9000 rather than
  // 8100, and 3000 gives 24000 rather than 27000.
  return {zr::kMaxPacketsPerBatch, static_cast<std::size_t>(std::clamp(9 * mtu, 9000, 24000))};
}

std::optional<std::string> SendFailures::onSuccess() {
  if (count_ == 0) return std::nullopt;
  std::string line = fmt::format("Отправка в канал данных восстановилась после {} неудач", count_);
  count_ = 0;
  return line;
}

// The first failure of a streak starts the clock and yields the log line. A report needs both the
// count and the time: failures at 0, 1 and 2 seconds give none, a fourth at 6 seconds gives one. A
// success in between resets the streak through onSuccess.
SendFailures::Verdict SendFailures::onFailure(const common::Error& err, Clock::time_point now) {
  Verdict v;
  if (count_ == 0) {
    first_ = now;
    v.log = fmt::format("Отправка в канал данных не удалась: {} — терпим до {}", err.message(),
                        common::formatDuration(kSendFailureGrace));
  }
  ++count_;
  const auto since = now - first_;
  if (count_ < kSendFailureCount || since < kSendFailureGrace) return v;
  v.report = common::Wrap(err, "data path send failing for {1} ({2} in a row): {0}",
                          common::formatDuration(std::chrono::round<std::chrono::seconds>(since)), count_);
  return v;
}

std::optional<std::string> RefusedPacketsLog::onTotal(std::uint64_t total, Clock::time_point now) {
  if (total <= logged_ || (last_ && now - *last_ < std::chrono::seconds(1))) return std::nullopt;
  std::string line = fmt::format("adapter refused {} malformed packet(s) from the node ({} in all); dropped",
                                 total - logged_, total);
  logged_ = total;
  last_ = now;
  return line;
}

asio::awaitable<void> batchWriter(std::stop_token stop, std::shared_ptr<zr::Session> session,
                                  StatsTracker& tracker, PacketQueue& queue, ReportQueue& reports) {
  const BatchLimits limits = batchLimits(session->QUICDatagramMode(), session->TunnelMTU);
  std::vector<PacketPtr> pending;
  std::vector<common::ByteView> views;
  pending.reserve(limits.packets);
  views.reserve(limits.packets);
  SendFailures failures;
  auto& pool = PacketPool::shared();
  for (;;) {
    const bool any = co_await queue.waitNonEmpty();
    if (!any || stop.stop_requested()) co_return;
    // One lock for the batch on the way out and one on the way back to the pool.
    const std::size_t bytes = queue.popUpTo(pending, limits.packets, limits.bytes);
    if (pending.empty()) continue;
    for (const auto& p : pending) views.emplace_back(p->data.data(), p->len);
    common::Status st = co_await session->SendUploadBatch(views);
    pool.giveAll(pending);
    views.clear();
    if (st) {
      if (auto line = failures.onSuccess()) common::logLine(*line);
      tracker.addUpload(bytes);
      continue;
    }
    if (common::Is(st.error(), zr::ErrKeySessionExhausted)) {
      reports.offer(st.error());
      co_return;
    }
    auto verdict = failures.onFailure(st.error(), SendFailures::Clock::now());
    if (verdict.log) common::logLine(*verdict.log);
    if (verdict.report) {
      reports.offer(std::move(*verdict.report));
      co_return;
    }
  }
}

void tunToZR(std::stop_token stop, PacketDevice& device, std::shared_ptr<zr::Session> session,
             StatsTracker& tracker, EventFunc event, ReportQueue& reports,
             const std::optional<DirectRouteHook>& hook) {
  PacketQueue queue(session->executor(), kPacketQueueCapacity);
  auto writer = asio::co_spawn(session->executor(), batchWriter(stop, session, tracker, queue, reports),
                               asio::use_future);
  // Bypass routes are requested on a worker of their own so a slow route change never
  // holds this pump; requests still queued when it stops are dropped.
  std::optional<BoundedWorker<TorrentMatch>> bypass;
  const bool torrentBypass = session->Config.TorrentBypassEnabled;
  if (torrentBypass) {
    bypass.emplace(kRouteQueueCapacity, [hook, event](TorrentMatch& m, bool draining) {
      if (draining) return;
      if (hook) {
        (*hook)(m.destination);
      } else if (auto st = wintunnel::AddDirectRoute(m.destination); !st) {
        logEvent(event, "Torrent bypass route failed for {} ({}): {}", m.destination, m.reason, st.error().message());
      }
    });
  }
  std::set<std::string> bypassed;

  const std::size_t count = static_cast<std::size_t>(std::max(1, device.BatchSize()));
  std::size_t room = 65535;
  if (auto mtu = device.MTU(); mtu && *mtu >= 1 && *mtu <= 65535) room = static_cast<std::size_t>(*mtu) + 256;
  std::vector<std::vector<std::uint8_t>> storage(count, std::vector<std::uint8_t>(room));
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<std::size_t> sizes(count);

  const std::size_t v6Limit = static_cast<std::size_t>(effectiveMTU(session->TunnelMTU, session->QUICDatagramMode()));
  const int mss = mssLimit(session->TunnelMTU);
  auto& pool = PacketPool::shared();

  // What one read accepted goes to the queue together: one pool lock and one queue lock
  // for the batch, not two per packet.
  std::vector<std::span<const std::uint8_t>> accepted;
  std::vector<PacketPtr> ready;
  accepted.reserve(count);
  ready.reserve(count);
  bool running = true;
  while (running && !stop.stop_requested()) {
    auto n = device.Read(bufs, sizes, 0);
    if (!n) {
      reports.put(std::move(n).error());
      break;
    }
    for (std::size_t i = 0; i < *n && running; ++i) {
      if (sizes[i] == 0) continue;
      std::span<std::uint8_t> pkt(storage[i].data(), sizes[i]);
      const int version = pkt[0] >> 4;
      if (version == 6) {
        if (!session->IPv6 || !session->IPv6->AcceptsOutbound(pkt, v6Limit)) continue;
      } else if (version == 4) {
        clampTCPMSS(pkt, mss);
        if (torrentBypass) {
          if (auto m = torrentBypassMatchFromIPv4(pkt)) {
            if (!bypassed.count(m->destination)) {
              std::string dest = m->destination;
              if (bypass->offer(std::move(*m))) bypassed.insert(std::move(dest));
            }
            continue;
          }
        }
      } else {
        continue;
      }
      accepted.emplace_back(pkt);
    }
    if (accepted.empty()) continue;
    pool.takeAll(accepted, ready);
    accepted.clear();
    if (!queue.pushAll(ready, stop)) running = false;
  }

  queue.close();
  writer.wait();
  bypass.reset();
  for (const auto& dest : bypassed) (void)wintunnel::RemoveDirectRoute(dest);
}

asio::awaitable<void> zrToTun(std::stop_token stop, PacketDevice& device, std::shared_ptr<zr::Session> session,
                              StatsTracker& tracker, ReportQueue& reports, std::optional<DirectRouteHook> hook) {
  // Answers for direct names get routes around the tunnel; with a hook they are only noted.
  DirectRouteLearner learner(session->Routing, std::move(hook));
  const std::size_t v6Limit = static_cast<std::size_t>(effectiveMTU(session->TunnelMTU, session->QUICDatagramMode()));
  const int mss = mssLimit(session->TunnelMTU);

  RefusedPacketsLog refusedLog;
  std::vector<std::vector<std::uint8_t>> wbufs(64);
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(64);
  std::size_t total = 0;
  const auto deliver = [&](common::ByteView pkt) -> common::Status {
    if (out.size() == wbufs.size()) wbufs.emplace_back();
    auto& b = wbufs[out.size()];
    if (b.size() < pkt.size()) b.resize(std::max<std::size_t>(pkt.size(), PacketPool::kRoom));
    std::memcpy(b.data(), pkt.data(), pkt.size());
    std::span<std::uint8_t> m(b.data(), pkt.size());
    clampTCPMSS(m, mss);
    learner.inspect(m);
    out.emplace_back(m);
    total += pkt.size();
    return {};
  };

  while (!stop.stop_requested()) {
    auto frame = co_await session->ReadFrame();
    if (!frame) {
      reports.put(std::move(frame).error());
      co_return;
    }
    out.clear();
    total = 0;
    const common::ByteView payload = frame->payload;
    switch (frame->type) {
      case zr::kFrameIPv4Reply:
        (void)deliver(payload);
        break;
      case zr::kFrameIPv4BatchReply:
        if (auto st = zr::ForEachIPv4BatchPacket(payload, deliver); !st) {
          reports.put(std::move(st).error());
          co_return;
        }
        break;
      case zr::kFrameIPv6Reply:
        if (session->IPv6 && session->IPv6->AcceptsInbound(payload, v6Limit)) (void)deliver(payload);
        break;
      case zr::kFrameIPv6BatchReply:
        if (session->IPv6) {
          auto packets = zr::DecodeBatchPayload(&*session->IPv6, payload, v6Limit);
          if (!packets) {
            reports.put(std::move(packets).error());
            co_return;
          }
          for (const auto& p : *packets) (void)deliver(p);
        }
        break;
      default:
        break;
    }
    if (out.empty()) continue;
    auto written = device.Write(out, 0);
    if (!written) {
      reports.put(std::move(written).error());
      co_return;
    }
    tracker.addDownload(total);
    if (const auto refused = device.RefusedPackets(); refused > 0) {
      if (auto line = refusedLog.onTotal(refused, RefusedPacketsLog::Clock::now())) common::logLine(*line);
    }
  }
}

// Held through a shared_ptr by each task, so a coroutine's done can still notify after the waiting
// DataPumps has been destroyed.
struct DataPumps::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  void done() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
};

DataPumps::DataPumps(Start s) : waiter_(std::make_shared<Waiter>()) {
  waiter_->running = 3;
  auto w = waiter_;
  const auto ex = s.session->executor();
  asio::co_spawn(ex, zrToTun(s.stop, *s.device, s.session, *s.tracker, *s.reports, s.hook),
                 [w](std::exception_ptr) { w->done(); });
  asio::co_spawn(ex, tunnelLivenessWatchdog(s.stop, s.session, s.event, *s.reports),
                 [w](std::exception_ptr) { w->done(); });
  outbound_ = std::thread([s = std::move(s), w] {
    if (s.beforeOutbound) s.beforeOutbound();
    tunToZR(s.stop, *s.device, s.session, *s.tracker, s.event, *s.reports, s.hook);
    if (s.afterOutbound) s.afterOutbound();
    w->done();
  });
}

DataPumps::~DataPumps() { wait(); }

// The count covers the coroutines, which cannot be joined. The joinable check lets the destructor
// follow an explicit wait.
void DataPumps::wait() {
  std::unique_lock lock(waiter_->mu);
  waiter_->cv.wait(lock, [&] { return waiter_->running == 0; });
  lock.unlock();
  if (outbound_.joinable()) outbound_.join();
}

std::unique_ptr<dataPumps> startDataPumps(std::stop_token stop, PacketDevice& device,
                                          std::shared_ptr<zr::Session> session, StatsTracker& tracker,
                                          EventFunc event, std::optional<DirectRouteHook> hook) {
  // The heap object gives errCh a fixed address. tasks is declared after errCh and so is destroyed
  // first, waiting for the pumps while their report queue still exists.
  auto p = std::make_unique<dataPumps>();
  DataPumps::Start s;
  s.stop = stop;
  s.device = &device;
  s.session = std::move(session);
  s.tracker = &tracker;
  s.event = std::move(event);
  s.reports = &p->errCh;
  s.hook = std::move(hook);
  p->tasks = std::make_unique<DataPumps>(std::move(s));
  return p;
}

}  // namespace client
