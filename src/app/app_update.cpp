// src/app/app_update.cpp
// Self-update: the checks, the verified download, the disconnect and the hand-over.
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/build_settings.h"
#include "app/diagnostics.h"
#include "app/prefs.h"
#include "common/bytes.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace app {
namespace {

// Finds a newer build, downloads its installer and starts it. Both checks only fetch the manifest
// and may add a download page; StartWindowsUpdate fetches it again and does the work. The order
// there matters: the file is downloaded and matched against the manifest's SHA-256 while the
// connection is still up, then the connection is closed, the file is hashed once more and
// launched, and the application quits after a delay. The HeldFile passes from the download to the
// launch, so both checks look at the same open file.
constexpr std::int64_t kPromptEverySeconds = 24 * 60 * 60;
constexpr std::size_t kChunk = 65536;

#ifdef _WIN32
constexpr const char* kInstallerName = "ostrell-setup.exe";
#else
constexpr const char* kInstallerName = "ostrell-setup.deb";  // the package installer wants the suffix
#endif

std::string progressPayload(std::string_view phase, std::int64_t percent) {
  common::JsonWriter w;
  w.beginObject().field("phase", phase).field("percent", percent).endObject();
  return w.take();
}

std::string digestHex(const std::array<std::uint8_t, 32>& d) { return common::hexEncode(d); }

const char* const kChecksumMismatch = "контрольная сумма не совпала — файл повреждён, обновление отменено";

}  // namespace

// A copy with neither the service nor administrator rights counts as not installed. It gets a
// download page from the checks, because StartWindowsUpdate refuses to run for it.
bool App::copyNotInstalled() { return !fullVPNAvailable(); }

common::Result<std::optional<WindowsUpdate>> App::CheckWindowsUpdate() {
  const auto client = updateHttpClient();
  auto update = fetchWindowsUpdate(client, kBuildNumber);
  // Two empty cases leave here: the fetch failed, or it worked and there is nothing newer.
  if (!update || !*update) return update;
  if (copyNotInstalled()) (*update)->DownloadPage = std::string(kDownloadPageURL);
  return update;
}

common::Result<std::optional<WindowsUpdate>> App::CheckWindowsUpdateAuto() {
  const auto client = updateHttpClient();
  auto update = fetchWindowsUpdate(client, kBuildNumber);
  if (!update || !*update) return update;
  WindowsUpdate& u = **update;
  // A forced update skips the reminder limit, and it neither reads nor changes the record of the
  // last prompt.
  if (!u.ForceUpdate) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(opts_.wallClock().time_since_epoch()).count();
    const appPrefs prefs = readAppPrefs().prefs;
    // The limit holds for one build number. If build 50 was offered an hour ago, 3600 is below
    // 86400 and the answer is no update; build 51 would be offered at once.
    if (prefs.LastUpdatePromptBuild == u.Build && now - prefs.LastUpdatePromptUnix < kPromptEverySeconds) {
      return std::optional<WindowsUpdate>();
    }
    if (auto st = updateAppPrefs([&](appPrefs& p) {
          p.LastUpdatePromptBuild = u.Build;
          p.LastUpdatePromptUnix = now;
        });
        !st) {
      // A record that can't be saved costs only a repeated prompt, so the update is still
      // returned.
      appendLocalDiagnostic("update prompt not recorded: {}", st.error().message());
    }
  }
  if (copyNotInstalled()) u.DownloadPage = std::string(kDownloadPageURL);
  return update;
}

common::Status App::StartWindowsUpdate() {
  if (copyNotInstalled()) {
    return common::Error(
        "приложение запущено без установки и без прав администратора: скачайте новую версию по ссылке и "
        "распакуйте её вместо прежней");
  }
  const auto client = updateHttpClient();
  auto fetched = fetchWindowsUpdate(client, kBuildNumber);
  if (!fetched) return std::move(fetched).error();
  if (!*fetched) return common::Error("обновление не требуется");
  const WindowsUpdate u = **fetched;
  if (common::trimSpace(u.DownloadURL).empty() || common::trimSpace(u.SHA256).empty()) {
    return common::Error("в манифесте обновления нет ссылки или контрольной суммы");
  }
  auto installer = downloadVerifiedInstaller(u);
  if (!installer) {
    emit("zr:update-error", common::jsonQuote(installer.error().message()));
    return std::move(installer).error();
  }
  // Comes after the verified download, so a failed download leaves the user connected.
  disconnectForUpdate();
  if (auto st = runWindowsInstaller(*installer, u.SHA256); !st) {
    emit("zr:update-error", common::jsonQuote(st.error().message()));
    return st;
  }
  emit("zr:update-launching", common::jsonQuote(u.Version));
  // Quitting runs in a task so that this method can return its answer first. The future must be
  // stored: dropping it would wait in its destructor for the whole delay.
  std::lock_guard lock(supportTasksMu_);
  supportTasks_.push_back(std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(opts_.updateQuitDelay);
    if (opts_.ports.quit) {
      opts_.ports.quit();
      return;
    }
    quitting = true;
    if (opts_.ports.stopTray) opts_.ports.stopTray();
  }));
  return {};
}

// Returns the file still open and already checked. Data is written and hashed as it arrives, so
// the digest of the stream can be compared with that of the file on disk.
common::Result<common::HeldFile> App::downloadVerifiedInstaller(const WindowsUpdate& u) {
  emit("zr:update-progress", progressPayload("download", 0));
  const auto client = updateHttpClient();
  common::HeldFile file;
  common::Sha256 hash;
  // onStart can only answer true or false, so the reason for a local failure is kept here and
  // returned ahead of the stream's own result.
  std::optional<common::Error> setupError;
  std::int64_t length = -1, count = 0, lastPercent = 0;
  long status = 0;
  common::HttpClient::StreamHandler handler;
  handler.onStart = [&](long code, std::int64_t announced) {
    status = code;
    if (code < 200 || code > 299) return false;
    length = announced;
    auto dir = common::createPrivateTempDir(std::filesystem::temp_directory_path(), "zrupdate");
    if (!dir) {
      setupError = std::move(dir).error();
      return false;
    }
    auto created = common::HeldFile::createNew(*dir / kInstallerName);
    if (!created) {
      setupError = std::move(created).error();
      return false;
    }
    file = std::move(*created);
    return true;
  };
  handler.onData = [&](std::string_view chunk) -> common::Status {
    // Splitting keeps each write to at most kChunk bytes: 150000 bytes become 65536, 65536 and
    // 18928.
    while (!chunk.empty()) {
      const auto piece = chunk.substr(0, kChunk);
      chunk.remove_prefix(piece.size());
      if (auto st = file.write(piece); !st) return st;
      hash.update(common::asBytes(piece));
      count += static_cast<std::int64_t>(piece.size());
      // Without a positive announced length there is no percentage to report. Otherwise an event
      // goes out only when the whole number changes: 500 of 2000 bytes is 25, and 510 is still 25.
      if (length > 0) {
        const std::int64_t percent = count * 100 / length;
        if (percent != lastPercent) {
          lastPercent = percent;
          emit("zr:update-progress", progressPayload("download", percent));
        }
      }
    }
    return {};
  };
  auto resp = client.stream(u.DownloadURL, handler);
  if (setupError) return *setupError;
  if (!resp) {
    (void)file.close();  // the partial file stays
    return std::move(resp).error();
  }
  // Must come before the check for an unopened file, since a refused status leaves the file
  // unopened too.
  if (status < 200 || status > 299) return common::Errorf("сервер обновлений вернул HTTP {}", status);
  if (!file.open()) {
    // A 2xx answer with no body at all still makes the (empty) file.
    if (!handler.onStart(status, 0)) return *setupError;
  }
  if (auto st = file.finishWriting(); !st) {
    (void)file.close();
    return std::move(st).error();
  }
  // The file as held now must be what arrived: a change in between fails the check too.
  auto held = file.sha256();
  const std::string streamed = digestHex(hash.finish());
  // Both comparisons are needed: the first ties the file on disk to the received bytes, the second
  // ties those bytes to the manifest.
  if (!held || digestHex(*held) != streamed || !sha256Matches(u.SHA256, streamed)) {
    file.discard();
    return common::Error(kChecksumMismatch);
  }
  emit("zr:update-progress", progressPayload("verify", 100));
  return file;
}

void App::disconnectForUpdate() {
  if (!seriesRunning()) return;
  appendLocalDiagnostic("disconnect before update");
  const auto start = std::chrono::steady_clock::now();
  Disconnect();
  // Polls for up to six seconds for the connection task to end, then adds a short pause. If the
  // task is still active after that, the update goes on anyway.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    if (!seriesTaskActive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

common::Status App::runWindowsInstaller(common::HeldFile& installer, std::string_view sha256) {
  // Seconds may have passed since the download: only the file that was checked is started.
  auto held = installer.sha256();
  // The launch goes by path while the digest comes from the held file, so stillAtPath has to
  // confirm that the path still leads to that file.
  if (!installer.stillAtPath() || !held || !sha256Matches(sha256, digestHex(*held))) {
    (void)installer.close();
    appendLocalDiagnostic("update installer changed after verification: {}", installer.path().string());
    return common::Error(kChecksumMismatch);
  }
  if (!opts_.ports.launchInstaller) {
    (void)installer.close();
    return common::Error("installer launch is not available on this platform");
  }
  auto st = opts_.ports.launchInstaller(installer.path().string());
  (void)installer.close();
  if (!st) {
    // Declining the elevation prompt is the user's choice, so it is reported as a cancelled update
    // instead of a launch error.
    if (common::Is(st.error(), ErrElevationDeclined)) return common::Error("обновление отменено");
    return st;
  }
  return {};
}

}  // namespace app
