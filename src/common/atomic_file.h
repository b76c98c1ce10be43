// src/common/atomic_file.h
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

// Replaces path with data as a whole: a temporary file of this writer alone (process id and
// a random part in its name, created exclusively) in the same folder is written, flushed
// and renamed over path, then the folder is flushed. Owner-only permissions. A crash at any
// point leaves either the old or the new content, never a mix. A symbolic link at path is
// replaced, never written through.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// The prefix of the temporary files writeFileAtomic makes for path ("<name>.tmp-"); what
// a crashed writer left behind starts with it.
std::string atomicTempPrefix(const std::filesystem::path& path);

// Writes path in place (created or truncated), owner-only permissions; not atomic. A
// symbolic link at path is refused (ErrSymlink), never written through.
Status writeFilePrivate(const std::filesystem::path& path, std::string_view data);

// Creates path and every missing parent with owner-only permissions (0700).
Status createPrivateDirs(const std::filesystem::path& path);

// An open file of the system: a descriptor, or on Windows a HANDLE.
#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif
// Writes all of data to file, however many calls that takes; errors name path.
Status writeAllTo(NativeFile file, const std::filesystem::path& path, std::string_view data);

// "<op> <path>: <system text>" for a failed file operation (err is an errno value).
Error fileError(std::string_view op, const std::filesystem::path& path, int err);

#ifdef _WIN32
// The same for a Windows error code (GetLastError), in the system's words.
Error fileErrorWin32(std::string_view op, const std::filesystem::path& path, unsigned long err);
#endif

// A file that is not there: readFile's error then carries this kind.
inline const ErrorKind ErrNotExist{"file does not exist"};
// A symbolic link (on Windows any reparse point) where a file of ours was expected.
inline const ErrorKind ErrSymlink{"is a symbolic link"};

// The whole file. Errors read "open <path>: …" or "read <path>: …".
Result<std::string> readFile(const std::filesystem::path& path);
// The same, refusing a symbolic link at path (ErrSymlink) instead of reading its target.
Result<std::string> readFileNoFollow(const std::filesystem::path& path);

}  // namespace common
