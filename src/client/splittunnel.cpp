// Per-application split: the policy, and the census of which executables open connections.
#include "client/splittunnel.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/flow_tracker.h"
#include "common/text.h"

namespace client {
namespace {

std::string normalizedApp(std::string_view s) { return common::toLowerUnicode(common::trimSpace(s)); }

bool waitRealTime(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// The census task and the tracker it reads; stopped once.
class SplitCensus {
 public:
  SplitCensus(std::stop_token runCtx, std::shared_ptr<FlowTracker> tracker, EventFunc event,
              SplitTunnelPolicy policy, CensusSchedule schedule)
      : tracker_(std::move(tracker)), link_(std::move(runCtx), Cancel{&stop_}) {
    if (!schedule.wait) schedule.wait = waitRealTime;
    task_ = std::thread([this, event = std::move(event), policy = std::move(policy),
                         schedule = std::move(schedule), token = stop_.get_token()] {
      auto next = schedule.first;
      while (schedule.wait(token, next)) {
        logEvent(event, "Per-app split: {}", splitCensusLine(tracker_->Census(), policy));
        next = schedule.every;
      }
    });
  }
  ~SplitCensus() { stop(); }
  void stop() {
    std::call_once(once_, [this] {
      stop_.request_stop();
      task_.join();
      tracker_->Close();
    });
  }

 private:
  struct Cancel {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::shared_ptr<FlowTracker> tracker_;
  std::stop_source stop_;
  std::stop_callback<Cancel> link_;
  std::thread task_;
  std::once_flag once_;
};

}  // namespace

SplitTunnelPolicy NewSplitTunnelPolicy(std::string_view mode, const std::vector<std::string>& apps) {
  SplitTunnelPolicy p;
  p.mode = normalizedApp(mode);
  if (p.mode != "excluded" && p.mode != "selected") p.mode = "all";
  for (const auto& app : apps) {
    std::string a = normalizedApp(app);
    if (a.empty()) continue;
    p.base.insert(winBase(a));
    p.full.insert(std::move(a));
  }
  return p;
}

std::string winBase(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return normalizedApp(path);
}

bool SplitTunnelPolicy::listed(std::string_view executable) const {
  if (executable.empty()) return false;
  const std::string exe = common::toLowerUnicode(executable);
  return full.contains(exe) || base.contains(winBase(exe));
}

bool SplitTunnelPolicy::ShouldTunnel(std::string_view executable) const {
  if (executable.empty()) return true;
  if (mode == "excluded") return !listed(executable);
  if (mode == "selected") return listed(executable);
  return true;
}

std::string splitCensusLine(const std::map<std::string, int>& census, const SplitTunnelPolicy& policy) {
  if (census.empty()) {
    return fmt::format(
        "no app owned any NEW connection yet ({} app(s) selected; already-running apps stay invisible until "
        "they open a new connection)",
        policy.full.size());
  }
  struct Row {
    std::string exe;
    int flows;
  };
  std::vector<Row> rows;
  for (const auto& [exe, n] : census) rows.push_back({exe, n});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.flows != b.flows) return a.flows > b.flows;
    return a.exe < b.exe;
  });
  constexpr std::size_t kShown = 8;
  std::string text;
  int matched = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool tunneled = policy.ShouldTunnel(rows[i].exe);
    if (tunneled) ++matched;
    if (i >= kShown) continue;
    if (i > 0) text += ' ';
    text += fmt::format("{}{}={}", tunneled ? "*" : "", winBase(rows[i].exe), rows[i].flows);
  }
  if (rows.size() > kShown) text += fmt::format(" +{} more", rows.size() - kShown);
  return fmt::format("{} (* = through VPN; {} of {} apps matched)", text, matched, rows.size());
}

std::function<void()> startSplitTunnelTracker(std::stop_token runCtx, EventFunc event, const Options& options,
                                              CensusSchedule schedule) {
  SplitTunnelPolicy policy = NewSplitTunnelPolicy(options.SplitTunnelMode, options.SplitTunnelApps);
  if ((policy.mode != "selected" && policy.mode != "excluded") || policy.full.empty()) return [] {};
  auto tracker = NewFlowTracker(runCtx, options.CensusProcessFilter);
  if (!tracker) {
    logEvent(event, "Per-app split unavailable (WinDivert): {} — all traffic uses the VPN",
             tracker.error().message());
    return [] {};
  }
  logEvent(event, "Per-app split active: mode={} apps={} (P3: mapping only, no diversion yet)",
           options.SplitTunnelMode, options.SplitTunnelApps.size());
  auto census = std::make_shared<SplitCensus>(std::move(runCtx), std::move(*tracker), std::move(event),
                                              std::move(policy), std::move(schedule));
  return [census] { census->stop(); };
}

}  // namespace client
