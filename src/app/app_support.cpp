// src/app/app_support.cpp
// The page's help desk: chat, news, diagnostics, the automatic log answer, and the small
// services of the split-tunnel screen.
#include <condition_variable>
#include <mutex>
#include <set>

#include "app/app.h"
#include "app/diagnostics.h"
#include "common/bytes.h"
#include "common/text.h"

namespace app {
namespace {

// Passes the page's support and news calls to the support desk and answers requests for logs
// without the user's help. Two paths lead to that answer: a background task started by each
// successful message fetch, and a loop that checks the first few profiles at intervals. Both end
// in answerPendingLogRequest, which uses one process-wide set of ids to avoid double answers.
// Background tasks are kept in supportTasks_ under supportTasksMu_, and awaitSupportTasks waits
// for them.
constexpr std::size_t kAutoReplyProfiles = 3;

// Log requests answered by this process; an id is in here before its answer goes out, so
// two overlapping checks cannot answer the same request twice.
struct AnsweredSet {
  std::mutex mu;
  std::set<std::string> ids;
};

AnsweredSet& answered() {
  static AnsweredSet a;
  return a;
}

}  // namespace

common::Result<std::vector<SupportMessage>> App::FetchSupportMessages(std::string_view profileID) {
  auto profile = requireProfile(profileID);
  if (!profile) return std::move(profile).error();
  auto resp = supportDesk().supportJSONRequest("list", *profile);
  if (!resp) return std::move(resp).error();
  std::lock_guard lock(supportTasksMu_);
  // The destructor of a std::async future waits for its task, so only finished ones are erased
  // here; the zero timeout asks without blocking.
  std::erase_if(supportTasks_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // The task gets its own copies of the profile and messages, made before the move in the return
  // below. It also uses this, so App must outlive it.
  supportTasks_.push_back(std::async(std::launch::async, [this, p = *profile, messages = resp->SupportMessages] {
    answerPendingLogRequest(p, messages);
  }));
  return std::move(resp->SupportMessages);
}

common::Result<std::vector<SupportMessage>> App::SendSupportMessage(const SupportMessageRequest& request) {
  auto profile = requireProfile(request.ProfileID);
  if (!profile) return std::move(profile).error();
  const std::string text(common::trimSpace(request.Text));
  auto resp = supportDesk().supportMultipartRequest(text, request.Attachment, "", *profile);
  if (!resp) return std::move(resp).error();
  return std::move(resp->SupportMessages);
}

common::Result<std::vector<NewsItem>> App::FetchNews(std::string_view profileID) {
  auto profile = requireProfile(profileID);
  if (!profile) return std::move(profile).error();
  auto resp = supportDesk().supportJSONRequest("news/list", *profile);
  if (!resp) return std::move(resp).error();
  return std::move(resp->News);
}

// The list is swapped out so that the waiting happens without the lock, and a fetch meanwhile can
// still add its task. A task added after the swap is not waited for.
void App::awaitSupportTasks() {
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard lock(supportTasksMu_);
    tasks.swap(supportTasks_);
  }
  for (auto& t : tasks) t.wait();
}

void App::supportLogAutoReplyLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  // Returns true when the full delay has passed and false on a stop request. The predicate is
  // constantly false, so a stray wake-up goes back to waiting; only the timeout or the stop token
  // ends it. The mutex guards no data and is there because the condition variable needs a lock.
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  if (!wait(opts_.supportFirstCheck)) return;
  for (;;) {
    checkPendingLogRequests();
    if (!wait(opts_.supportCheckEvery)) return;
  }
}

void App::checkPendingLogRequests() {
  auto profiles = db_->Snapshot();
  if (profiles.size() > kAutoReplyProfiles) profiles.resize(kAutoReplyProfiles);
  for (const auto& p : profiles) {
    auto resp = supportDesk().supportJSONRequest("list", p);
    // One profile's failed request must not keep the others from being checked; the next round
    // tries it again.
    if (!resp) continue;
    answerPendingLogRequest(p, resp->SupportMessages);
  }
}

// Positions in the list decide what is pending, with later entries taken as newer. Request,
// report, request gives lastReport 1 and lastRequest 2, so an answer goes out; request, report
// gives 1 and 0, so nothing does.
void App::answerPendingLogRequest(const profiledb::Profile& profile, const std::vector<SupportMessage>& messages) {
  std::ptrdiff_t lastReport = -1, lastRequest = -1;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Kind == kLogReportKind) lastReport = static_cast<std::ptrdiff_t>(i);
    if (messages[i].Kind == kLogRequestKind) lastRequest = static_cast<std::ptrdiff_t>(i);
  }
  if (lastRequest < 0 || lastRequest < lastReport) return;
  const std::string id = messages[static_cast<std::size_t>(lastRequest)].ID;
  if (id.empty()) return;
  {
    AnsweredSet& a = answered();
    std::lock_guard lock(a.mu);
    // insert reports false for an id already claimed. The lock is dropped before the report is
    // built and sent, so a slow request doesn't hold up other checks.
    if (!a.ids.insert(id).second) return;
  }
  std::string report = localTunnelDiagnostics("diagnostics");
  if (report.empty()) report = "diagnostics unavailable: empty";
  SupportAttachmentRequest attachment{"zr-session-report-windows.txt", "text/plain",
                                      common::base64Encode(common::asBytes(report))};
  auto sent = supportDesk().supportMultipartRequest("Диагностический отчёт ostrell", attachment, kLogReportKind, profile);
  if (!sent) {
    appendLocalDiagnostic("support log auto-reply failed: {}", sent.error().message());
    AnsweredSet& a = answered();
    std::lock_guard lock(a.mu);
    // Gives the claim back so that a later check can try this request again; after a success the
    // id stays for the life of the process.
    a.ids.erase(id);
    return;
  }
  appendLocalDiagnostic("support log auto-reply sent request={}", id);
}

std::string App::TunnelDiagnostics() { return localTunnelDiagnostics("diagnostics"); }

std::string App::ResetTunnelDiagnostics() { return localTunnelDiagnostics("resetDiagnostics"); }

void App::ReportUIStall(const UIStallReport& report) {
  if (auto line = uiStallLine(report, seriesState(), std::chrono::steady_clock::now())) {
    appendLocalDiagnosticLine(*line);
  }
}

std::vector<InstalledApp> App::ListInstalledApps() {
  if (opts_.ports.uninstallEntries) {
    return appsFromUninstallEntries(opts_.ports.uninstallEntries(), [](const std::string& path) {
      std::error_code ec;
      // The error_code overload makes a path that can't be examined count as no file instead of
      // throwing.
      return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
    });
  }
  return desktopEntryApps(xdgDataDirs());
}

InstalledApp App::PickSplitApp(std::string_view title, std::string_view filterLabel) {
  // An empty InstalledApp stands for no choice, whether the dialog can't be shown or nothing was
  // picked.
  if (!context() || !opts_.ports.openFileDialog) return {};
#ifdef _WIN32
  auto chosen = opts_.ports.openFileDialog(title, filterLabel, "*.exe");
#else
  auto chosen = opts_.ports.openFileDialog(title, filterLabel, "*");  // programs carry no extension here
#endif
  if (!chosen) return {};
  return pickedSplitApp(*chosen);
}

}  // namespace app
