// src/common/atomic_file.h
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

// Replaces path with data as a whole: a temporary file in the same folder is written,
// flushed and renamed over path, then the folder is flushed. Owner-only permissions.
// A crash at any point leaves either the old or the new content, never a mix.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// The same with a fixed temporary file beside path (created or truncated, never followed
// through a symbolic link), for files whose owner serialises its writes.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& tempPath);

// Writes path in place (created or truncated), owner-only permissions; not atomic.
Status writeFilePrivate(const std::filesystem::path& path, std::string_view data);

// Creates path and every missing parent with owner-only permissions (0700).
Status createPrivateDirs(const std::filesystem::path& path);

// "<op> <path>: <system text>" for a failed file operation (err is an errno value).
Error fileError(std::string_view op, const std::filesystem::path& path, int err);

// A file that is not there: readFile's error then carries this kind.
inline const ErrorKind ErrNotExist{"file does not exist"};

// The whole file. Errors read "open <path>: …" or "read <path>: …".
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace common
