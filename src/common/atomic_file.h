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

Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace common
