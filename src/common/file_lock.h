// src/common/file_lock.h
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace common {

// An exclusive lock shared by every process that opens the same lock file, for a
// read-modify-write of a file several programs keep (the service, the command line and the
// application). The lock file is created owner-only when missing, never followed through a
// symbolic link (ErrSymlink) and never removed: removing it would let two holders in. The
// lock goes with the object, or with the process.
class FileLock {
 public:
  // Waits until the lock is ours.
  static Result<FileLock> acquire(const std::filesystem::path& lockFile);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows; -1 when moved from
};

}  // namespace common
