// src/common/atomic_file.cpp
#include "common/atomic_file.h"

#include "common/win32.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/bytes.h"
#include "common/random.h"

namespace common {

// Reads and writes whole files through a move-only owner of one descriptor or handle, with a
// Windows and a POSIX version offering the same members. An atomic write creates a temporary file
// beside the target, then restricts, writes, syncs, closes and renames it, and a failure in these
// steps removes the temporary. The in-place write and both reads share the same open step, where
// the mode decides about links, creation and truncation. File errors name the operation and the
// path, and a missing file or a refused link carries its own kind.
Error fileError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = std::strerror(err);
  // System texts read in lower case inside our messages.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    // "Permission denied" becomes "permission denied", while a text that starts with two capitals,
    // such as an acronym, stays as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Errorf("{} {}: {}", op, path.string(), text);
}

#ifdef _WIN32
Status writeAllTo(NativeFile file, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so the size is capped before the cast: 3 GiB of data needs
    // at least three calls of 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, data.data(), chunk, &n, nullptr)) return fileErrorWin32("write", path, ::GetLastError());
    data.remove_prefix(n);
  }
  return {};
}
#else
Status writeAllTo(NativeFile file, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file, data.data(), data.size());
    if (n < 0) {
      // The signal came before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    // write may take less than it was given: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
#endif

#ifdef _WIN32
Error fileErrorWin32(std::string_view op, const std::filesystem::path& path, unsigned long err) {
  // The wide forms: the ANSI code page would turn a Russian system's text into U+FFFD.
  const std::string text = windowsErrorText(err);
  // path.string() would pass through the ANSI code page. u8string keeps the whole name, and its
  // char8_t units are copied one by one into a plain string.
  const std::u8string name = path.u8string();
  return Errorf("{} {}: {}", op, std::string(name.begin(), name.end()), text.empty() ? fmt::format("error {}", err) : text);
}
#endif

namespace {

Error linkError(std::string_view op, const std::filesystem::path& p) {
  return Error(ErrSymlink, fmt::format("{} {}: {}", op, p.string(), ErrSymlink.text));
}

enum class OpenMode {
  Read,              // follows a symbolic link
  ReadNoFollow,      // refuses one
  CreateNew,         // exclusive: fails when anything is at the path
  CreateOrTruncate,  // in place; refuses a symbolic link
};

#ifdef _WIN32

// One open file of ours; closed when dropped unless close() reported already.
class File {
 public:
  // The source is left with the invalid handle, so just one of the two objects closes the file.
  File(File&& o) noexcept : path_(std::move(o.path_)), h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  static Result<File> open(const std::filesystem::path& p, OpenMode mode) {
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;  // never block a rename
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case OpenMode::Read: break;
      // Opens the link itself instead of its target, so that the attribute check after opening can
      // see and refuse it.
      case OpenMode::ReadNoFollow: flags |= FILE_FLAG_OPEN_REPARSE_POINT; break;
      case OpenMode::CreateNew:
        access = GENERIC_WRITE;
        // Nobody else can open the temporary file while it is being written; it has to be closed
        // before it can be renamed or deleted.
        share = 0;
        disposition = CREATE_NEW;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
      case OpenMode::CreateOrTruncate:
        // Truncated only once it is known not to be a link.
        access = GENERIC_WRITE;
        share = FILE_SHARE_READ;
        disposition = OPEN_ALWAYS;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
    }
    const HANDLE h = ::CreateFileW(p.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        return Error::marking(ErrNotExist, fileErrorWin32("open", p, err));
      }
      return fileErrorWin32("open", p, err);
    }
    // The handle gets its owner before the checks below, so their early returns close it.
    File f(p, h);
    if (mode != OpenMode::Read) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(h, &info)) return fileErrorWin32("open", p, ::GetLastError());
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkError("open", p);
    }
    // A newly opened file has its position at 0, so setting the end there empties it.
    if (mode == OpenMode::CreateOrTruncate && !::SetEndOfFile(h)) return fileErrorWin32("open", p, ::GetLastError());
    return f;
  }

  // Owner-only access comes from the per-user folder's inherited permissions.
  Status restrictToOwner() { return {}; }

  Status writeAll(std::string_view data) { return writeAllTo(h_, path_, data); }

  Status sync() {
    if (!::FlushFileBuffers(h_)) return fileErrorWin32("sync", path_, ::GetLastError());
    return {};
  }

  // Closes without a report, before the file is removed after a failure.
  void abandon() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

  Status close() {
    // The handle is given up before the call, so the destructor does not close it a second time
    // even when closing fails.
    const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return fileErrorWin32("close", path_, ::GetLastError());
    return {};
  }

  Result<std::string> readAll() {
    std::string out;
    char buf[16384];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h_, buf, sizeof buf, &n, nullptr)) return fileErrorWin32("read", path_, ::GetLastError());
      // A successful read of zero bytes means the end of the file.
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

 private:
  File(std::filesystem::path p, HANDLE h) : path_(std::move(p)), h_(h) {}

  std::filesystem::path path_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without the replace flag the move would fail whenever the target already exists.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fileErrorWin32(fmt::format("rename {}", from.string()), to, ::GetLastError());
  }
  return {};
}

void removeQuietly(const std::filesystem::path& p) { ::DeleteFileW(p.c_str()); }

// MOVEFILE_WRITE_THROUGH already made the rename durable.
void syncFolder(const std::filesystem::path&) {}

int processID() { return static_cast<int>(::GetCurrentProcessId()); }

#else

// One open file of ours; closed when dropped unless close() reported already.
class File {
 public:
  File(File&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<File> open(const std::filesystem::path& p, OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      // O_NOFOLLOW concerns the last component only; links among the parent folders are still
      // followed.
      case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NOFOLLOW; break;
      // O_CREAT with O_EXCL fails if the name is taken in any form, even by a link whose target
      // does not exist.
      case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
      case OpenMode::CreateOrTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    }
    // The mode counts only when this call creates the file; an existing one keeps its own until
    // restrictToOwner changes it.
    const int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0) {
      // Saved first, because the lstat below may overwrite errno.
      const int err = errno;
      struct stat st {};
      // ELOOP can also come from a chain of links among the parent folders, so lstat confirms that
      // the path itself is a link before saying so.
      if (err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return linkError("open", p);
      if (err == ENOENT) return Error::marking(ErrNotExist, fileError("open", p, err));
      return fileError("open", p, err);
    }
    return File(p, fd);
  }

  // A file that was there before keeps its old mode through O_TRUNC.
  Status restrictToOwner() {
    if (::fchmod(fd_, 0600) != 0) return fileError("chmod", path_, errno);
    return {};
  }

  Status writeAll(std::string_view data) { return writeAllTo(fd_, path_, data); }

  Status sync() {
    if (::fsync(fd_) != 0) return fileError("sync", path_, errno);
    return {};
  }

  // Closes without a report, before the file is removed after a failure.
  void abandon() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  Status close() {
    // The descriptor is forgotten before the result is known. A second close could hit an
    // unrelated file that has been given the same number since.
    if (::close(std::exchange(fd_, -1)) != 0) return fileError("close", path_, errno);
    return {};
  }

  Result<std::string> readAll() {
    std::string out;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return out;
      if (n < 0) {
        // An interrupted read delivered nothing, so it is repeated without touching what was
        // collected.
        if (errno == EINTR) continue;
        return fileError("read", path_, errno);
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  File(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename swaps the target in one step but works only within one file system, which holds here
  // because the temporary file lies in the target's folder.
  if (::rename(from.c_str(), to.c_str()) != 0) return fileError(fmt::format("rename {}", from.string()), to, errno);
  return {};
}

void removeQuietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// The rename is durable only once the folder itself is flushed.
void syncFolder(const std::filesystem::path& dir) {
  // A folder that cannot be opened is passed over without an error: the new file is already in
  // place by then.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

int processID() { return static_cast<int>(::getpid()); }

#endif

// Each step runs only if the ones before it succeeded, and the first failure is what the caller
// gets. The sync has to come before the rename; otherwise a crash could leave the new name
// pointing at content that never reached the disk.
Status writeThroughTemp(const std::filesystem::path& path, std::string_view data,
                        const std::filesystem::path& tmp, File& file) {
  Status st = file.restrictToOwner();
  if (st) st = file.writeAll(data);
  if (st) st = file.sync();
  if (st) {
    // The result of close counts too, since some file systems report a failed write only here.
    st = file.close();
  } else {
    // Closed before removal, because on Windows the exclusive handle would keep the file from
    // being deleted.
    file.abandon();
  }
  if (st) st = renameOver(tmp, path);
  if (!st) {
    // The target has not been touched at this point, so dropping the temporary file restores the
    // earlier state.
    removeQuietly(tmp);
    return st;
  }
  // A bare name such as "state.json" has no parent path; its folder is the current one.
  syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return {};
}

}  // namespace

std::string atomicTempPrefix(const std::filesystem::path& path) {
  // For "conf/state.json" this gives "state.json.tmp-", without the folder.
  return path.filename().string() + ".tmp-";
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A name of this process and a random part, created exclusively: no other writer can be
  // writing or renaming the same temporary file.
  constexpr int kAttempts = 4;
  // Only a name that is already taken leads to another try, with new random bytes. Other failures,
  // such as a missing folder, return at once, and so does the fourth failed attempt.
  for (int attempt = 1;; ++attempt) {
    std::uint8_t rnd[6];
    if (auto st = randomFill(rnd); !st) return st;
    const auto tmp = dir / fmt::format("{}{}-{}", atomicTempPrefix(path), processID(), hexEncode(rnd));
    auto file = File::open(tmp, OpenMode::CreateNew);
    if (!file) {
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
      if (attempt < kAttempts && std::filesystem::exists(std::filesystem::symlink_status(tmp, ec))) continue;
      return std::move(file).error();
    }
    return writeThroughTemp(path, data, tmp, *file);
  }
}

Status writeFilePrivate(const std::filesystem::path& path, std::string_view data) {
  auto file = File::open(path, OpenMode::CreateOrTruncate);
  if (!file) return std::move(file).error();
  (void)file->restrictToOwner();
  // On failure the file keeps whatever was written so far; the old content went when it was
  // opened.
  if (auto st = file->writeAll(data); !st) return st;
  return file->close();
}

Status createPrivateDirs(const std::filesystem::path& path) {
#ifdef _WIN32
  // Folders below the user's profile inherit its owner-only permissions.
  std::error_code ec;
  // Folders that already exist are no error here, so ec reports real failures.
  std::filesystem::create_directories(path, ec);
  if (ec) return Errorf("mkdir {}: {}", path.string(), ec.message());
  if (!std::filesystem::is_directory(path, ec)) return Errorf("mkdir {}: not a directory", path.string());
  return {};
#else
  // Grows the path one part at a time: "a/b/c" tries "a", then "a/b", then "a/b/c". Folders that
  // are already there keep their permissions.
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      // stat follows links, so a link that leads to a folder is accepted as one.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // The name is taken by something that is no usable folder, and "not a directory" says more
      // than "file exists".
      errno = ENOTDIR;
    }
    return fileError("mkdir", cur, errno);
  }
  return {};
#endif
}

namespace {

// The file is closed by its destructor on return, whether or not the read succeeded.
Result<std::string> readWhole(const std::filesystem::path& path, OpenMode mode) {
  auto file = File::open(path, mode);
  if (!file) return std::move(file).error();
  return file->readAll();
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) { return readWhole(path, OpenMode::Read); }

Result<std::string> readFileNoFollow(const std::filesystem::path& path) {
  return readWhole(path, OpenMode::ReadNoFollow);
}

}  // namespace common
