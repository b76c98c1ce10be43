// src/common/file_lock.cpp
#include "common/file_lock.h"

#include "common/win32.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <utility>

#include "common/atomic_file.h"

namespace common {

#ifdef _WIN32

// Takes an exclusive lock on a file that is created when missing, through LockFileEx on Windows
// and flock elsewhere. In both versions acquire opens the file without following a link, refuses a
// link with ErrSymlink, then blocks until the lock is granted. The FileLock owns the open handle,
// and its destructor gives up the lock.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
  const HANDLE h = ::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileErrorWin32("open", lockFile, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    // Saved first, since CloseHandle may change the last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return fileErrorWin32("open", lockFile, err);
  }
  // The open flag above yields the link itself rather than its target, so its attributes give it
  // away.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return Error(ErrSymlink, fmt::format("open {}: {}", lockFile.string(), ErrSymlink.text));
  }
  // Offset zero with the maximum length covers the whole file, even an empty one. The destructor
  // must unlock this same range.
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return fileErrorWin32("lock", lockFile, err);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  const auto h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(h);
}

#else

Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // ELOOP can also come from a loop among the parent folders, so lstat confirms that the last
    // component is a link.
    if (err == ELOOP && ::lstat(lockFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(ErrSymlink, fmt::format("open {}: {}", lockFile.string(), ErrSymlink.text));
    }
    return fileError("open", lockFile, err);
  }
  // flock belongs to the open file, so two openings in one process exclude each other too.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fileError("lock", lockFile, err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

#endif

// Leaves -1 behind, so the source's destructor does not release the lock now held here.
FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

}  // namespace common
