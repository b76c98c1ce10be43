// src/common/held_file.h
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

// A new folder of this user alone under parent, named prefix and random digits: created
// exclusively (an existing folder of that name is never reused), 0700 or an owner-only ACL.
Result<std::filesystem::path> createPrivateTempDir(const std::filesystem::path& parent, std::string_view prefix);

// A file created new and held open from its first byte to its use, so that what was checked
// is what is used. On Windows other processes may read it but not write, delete or rename
// it while it is held; on POSIX systems, where nothing can be denied, the content is read
// back through the descriptor and the path must still name the same file.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Creates path (it must not exist yet), owner read and write only.
  static Result<HeldFile> createNew(const std::filesystem::path& path);

  Status write(std::string_view data);
  // Ends writing: the data is flushed and this handle (Windows: a new read-only one that
  // still denies writes and deletes) only reads from now on.
  Status finishWriting();
  // SHA-256 of the whole content as read through the handle.
  Result<std::array<std::uint8_t, 32>> sha256();
  // True while the path names the held file itself.
  bool stillAtPath() const;
  // Closes the handle (the file stays).
  Status close();
  // Closes and deletes the file.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  bool open() const;

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace common
