// src/app/prefs.cpp
#include "app/prefs.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include "common/win32.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/diagnostics.h"
#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "common/json_fields.h"
#include "common/random.h"
#include "common/user_dirs.h"

namespace app {
namespace {

namespace json = boost::json;
using common::Error;
using common::Status;

// Keeps the user's settings in a JSON file that several threads and processes may change at once.
// A change goes through updateAppPrefs, which takes the process mutex, then the lock file, reads
// the file, applies the caller's function and hands the result to writeAppPrefs. That writes a
// temporary file beside the target and renames it over the old one, falling back to writing in
// place. readAppPrefs and writeAppPrefs take no lock themselves, so a caller that needs a
// consistent read and write must already hold both.
constexpr int kReadAttempts = 4;
constexpr int kRenameAttempts = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// The innermost lock of the application: only the lock file is taken while it is held.
std::mutex& prefsMutex() {
  // A function-local static is built on first use, in a thread-safe way, so the mutex is ready
  // even for callers that run during static initialisation.
  static std::mutex mu;
  return mu;
}

// The lock lives in a file of its own because a save replaces prefs.json by rename; a lock on the
// replaced file would not cover the new one.
std::filesystem::path prefsLockFile(const std::filesystem::path& prefs) {
  auto lock = prefs;
  lock += ".lock";
  return lock;
}

// The lock between processes over prefs.json (the service and the command line change it
// too), taken inside the process-wide one.
common::Result<common::FileLock> lockPrefsFile(const std::filesystem::path& prefs) {
  // On a first run the folder does not exist yet, and the lock file cannot be created without it.
  if (auto st = common::createPrivateDirs(prefs.parent_path()); !st) return std::move(st).error();
  return common::FileLock::acquire(prefsLockFile(prefs));
}


template <typename T>
using Field = common::JsonField<T>;

// The key serves twice: to match the member in the file and to name it for decodeInto.
#define PREFS_FIELD(key, member) \
  Field<appPrefs> { key, [](const json::value& v, appPrefs& p) -> Status { return common::decodeInto(v, p.member, key); } }

const std::array<Field<appPrefs>, 9> kPrefsFields{
    PREFS_FIELD("close_behavior", CloseBehavior),
    PREFS_FIELD("kill_switch", KillSwitch),
    PREFS_FIELD("last_update_prompt_build", LastUpdatePromptBuild),
    PREFS_FIELD("last_update_prompt_unix", LastUpdatePromptUnix),
    PREFS_FIELD("connection_mode", ConnectionMode),
    PREFS_FIELD("proxy_port", ProxyPort),
    PREFS_FIELD("system_proxy_set", SystemProxySet),
    PREFS_FIELD("allow_lan", AllowLAN),
    Field<appPrefs>{"system_proxy_backup",
                    [](const json::value& v, appPrefs& p) -> Status {
                      if (v.is_null()) {
                        p.SystemProxyBackup.reset();
                        return {};
                      }
                      sysproxy::Backup b = p.SystemProxyBackup.value_or(sysproxy::Backup{});
                      if (auto st = sysproxy::decodeBackup(v, b); !st) return st;
                      p.SystemProxyBackup = std::move(b);
                      return {};
                    }},
};

#ifdef _WIN32
// The C runtime's names for the same calls; a file's access is its folder's (the user's
// profile), so there is no mode to set.
int createTemp(const std::filesystem::path& dir, std::filesystem::path& tmp) {
  auto suffix = common::randomBytes(6);
  if (!suffix) {
    // writeTemp builds its message from errno, so a failure that does not come from the C runtime
    // has to set it.
    errno = EIO;
    return -1;
  }
  tmp = dir / ("prefs-" + common::hexEncode(*suffix) + ".tmp");
  int fd = -1;
  ::_wsopen_s(&fd, tmp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  // An empty path tells writeAppPrefs that there is no temporary file to remove; with _O_EXCL the
  // name could belong to a file this call did not create.
  if (fd < 0) tmp.clear();
  return fd;
}
long writeSome(int fd, const char* data, std::size_t n) {
  // _write takes an unsigned count, so one call is capped at 2^30 bytes and the loop in writeTemp
  // sends the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int syncFile(int fd) { return ::_commit(fd); }
int closeFile(int fd) { return ::_close(fd); }
int makePrivate(const std::filesystem::path&) { return 0; }
// rename() of the C runtime will not replace an existing file.
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  // MoveFileExW does not report through errno. The caller takes a zero errno for success, so a
  // non-zero value must be set here.
  errno = EACCES;
  return -1;
}
void removeFile(const std::filesystem::path& p) { ::_wunlink(p.c_str()); }
#else
int createTemp(const std::filesystem::path& dir, std::filesystem::path& tmp) {
  std::string pattern = (dir / "prefs-XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which mkstemps keeps while it replaces the six X characters in
  // place.
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd >= 0) tmp = pattern;
  return fd;
}
long writeSome(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
int makePrivate(const std::filesystem::path& p) { return ::chmod(p.c_str(), 0600); }
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
void removeFile(const std::filesystem::path& p) { ::unlink(p.c_str()); }
#endif

// Steps 4 of the write: a fresh temporary file, written, flushed, closed, 0600.
Status writeTemp(const std::filesystem::path& dir, std::string_view data, std::filesystem::path& tmp) {
  const int fd = createTemp(dir, tmp);
  if (fd < 0) return common::fileError("open", dir / "prefs-*.tmp", errno);
  Status result;
  std::size_t off = 0;
  // A write may be short: if 600 of 1000 bytes go out, the next call starts at offset 600. An
  // interrupted call is repeated from the same offset.
  while (off < data.size() && result) {
    const long n = writeSome(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = common::fileError("write", tmp, errno);
    } else {
      off += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the rename, so that a power loss does not leave prefs.json naming a file whose
  // contents never reached the disk.
  if (result && syncFile(fd) != 0) result = common::fileError("sync", tmp, errno);
  // The close comes first in the condition so that it runs after a failed write too; the earlier
  // error is the one kept.
  if (closeFile(fd) != 0 && result) result = common::fileError("close", tmp, errno);
  if (result && makePrivate(tmp) != 0) result = common::fileError("chmod", tmp, errno);
  return result;
}

}  // namespace

std::filesystem::path appPrefsPath() {
  auto dir = common::userConfigDir();
  if (!dir || dir->empty()) return {};
  return *dir / "ZR VPN" / "prefs.json";
}

std::string encodeAppPrefs(const appPrefs& p) {
  common::JsonWriter w;
  w.beginObject();
  w.field("close_behavior", p.CloseBehavior);
  w.fieldOmitEmpty("kill_switch", p.KillSwitch);
  w.fieldOmitEmpty("last_update_prompt_build", p.LastUpdatePromptBuild);
  w.fieldOmitEmpty("last_update_prompt_unix", p.LastUpdatePromptUnix);
  w.fieldOmitEmpty("connection_mode", p.ConnectionMode);
  w.fieldOmitEmpty("proxy_port", p.ProxyPort);
  w.fieldOmitEmpty("system_proxy_set", p.SystemProxySet);
  if (p.SystemProxyBackup) {
    w.key("system_proxy_backup");
    sysproxy::writeBackup(w, *p.SystemProxyBackup);
  }
  w.fieldOmitEmpty("allow_lan", p.AllowLAN);
  w.endObject();
  return common::indentJSON(w.str(), "  ");
}

common::Result<appPrefs> decodeAppPrefs(std::string_view text) {
  auto v = common::parseJSON(text);
  if (!v) return std::move(v).error();
  appPrefs p;
  if (auto st = common::jsonDecodeObject(*v, p, kPrefsFields, "main.appPrefs", common::JsonKeys::IgnoreCase); !st) {
    return std::move(st).error();
  }
  return p;
}

PrefsRead readAppPrefs() {
  PrefsRead r;
  const auto path = appPrefsPath();
  if (path.empty()) return r;
  // Only a starting value: the loop runs at least once and overwrites it.
  common::Result<std::string> text = common::Error("not read");
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    text = common::readFile(path);
    // A missing file is a final answer and is not retried; other errors get up to three pauses,
    // 150 ms in all.
    if (text || common::Is(text.error(), common::ErrNotExist)) break;
    if (attempt < kReadAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  if (!text) {
    if (common::Is(text.error(), common::ErrNotExist)) return r;
    r.status = common::Wrap(std::move(text).error(), "prefs: read: {}");
    return r;
  }
  // Stored before decoding, because updateAppPrefs needs the exact bytes to keep a damaged file.
  r.raw = std::move(*text);
  auto decoded = decodeAppPrefs(r.raw);
  if (!decoded) {
    r.status = Error::marking(ErrPrefsCorrupt,
                              common::Wrap(std::move(decoded).error(), "prefs: prefs.json is corrupt: {}"));
    return r;
  }
  r.prefs = std::move(*decoded);
  return r;
}

common::Result<appPrefs> loadAppPrefsChecked() {
  std::lock_guard lock(prefsMutex());
  // A writer's in-place fallback is not atomic, so readers wait for writers too; where the
  // lock cannot be had (no folder yet, a read-only one) the file is read all the same.
  std::optional<common::FileLock> fileLock;
  if (const auto path = appPrefsPath(); !path.empty()) {
    std::error_code ec;
    // Reading must not create the folder, so the lock is tried only where the folder already
    // exists.
    if (std::filesystem::is_directory(path.parent_path(), ec)) {
      if (auto locked = common::FileLock::acquire(prefsLockFile(path))) fileLock.emplace(std::move(*locked));
    }
  }
  auto r = readAppPrefs();
  if (!r.status) return std::move(r.status).error();
  return std::move(r.prefs);
}

Status updateAppPrefs(const std::function<void(appPrefs&)>& change) {
  std::lock_guard lock(prefsMutex());
  const auto path = appPrefsPath();
  if (path.empty()) return Error("prefs: no user config directory");
  auto fileLock = lockPrefsFile(path);
  if (!fileLock) return common::Wrap(std::move(fileLock).error(), "prefs: {}");
  // loadAppPrefsChecked cannot be used here: it would lock the same non-recursive mutex again.
  auto r = readAppPrefs();
  if (!r.status) {
    Error err = std::move(r.status).error();
    // Only damaged content may be replaced by defaults. After any other read error the file may
    // hold good settings, which a write would wipe out.
    if (!common::Is(err, ErrPrefsCorrupt)) return err;
    auto bad = path;
    bad += ".bad";
    // Replaced whole: a link planted at that name is replaced, never written through.
    if (auto st = common::writeFileAtomic(bad, r.raw); !st) {
      Error writeErr = std::move(st).error();
      std::string text = fmt::format("{}; keeping it: {}", err.message(), writeErr.message());
      return Error::wrapping(std::move(writeErr), std::move(text));
    }
    appendLocalDiagnostic("{}; kept as {}, starting from empty settings", err.message(), bad.string());
    r.prefs = appPrefs{};
  }
  // Runs with both locks held, so the function must not load or update preferences itself.
  change(r.prefs);
  return writeAppPrefs(r.prefs);
}

Status writeAppPrefs(const appPrefs& prefs) {
  const auto path = appPrefsPath();
  if (path.empty()) return Error("prefs: no user config directory");
  const auto dir = path.parent_path();
  if (auto st = common::createPrivateDirs(dir); !st) return st;
  const std::string data = encodeAppPrefs(prefs);

  std::filesystem::path tmp;
  Status result = writeTemp(dir, data, tmp);
  if (result) {
    int e = 0;
    // Four tries with three pauses wait 150 ms at most. e ends as zero after a success, otherwise
    // as the last error, which leads to the in-place write.
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
      if (replaceFile(tmp, path) == 0) {
        e = 0;
        break;
      }
      e = errno;
      if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRetryPause);
    }
    // A file that cannot be replaced (held open elsewhere) may still be writable in place.
    if (e != 0) result = common::writeFilePrivate(path, data);
  }
  // After a successful rename nothing is left under this name; on the other paths this clears the
  // leftover.
  if (!tmp.empty()) removeFile(tmp);
  return result;
}

}  // namespace app
