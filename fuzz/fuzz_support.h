// fuzz/fuzz_support.h
#pragma once

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/bytes.h"
#include "common/text.h"

namespace fuzz {

// A property that does not hold is a finding: say which and abort, so that libFuzzer keeps
// the input as a crash file.
[[noreturn]] inline void fail(const char* file, int line, const std::string& what,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what.c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline std::string show(std::string_view s) { return common::quote(s); }
inline std::string show(const std::string& s) { return common::quote(s); }
inline std::string show(const char* s) { return common::quote(s); }
inline std::string show(common::ByteView b) { return common::hexEncode(b); }
inline std::string show(const common::Bytes& b) { return common::hexEncode(b); }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string show(T v) {
  return fmt::format("{}", v);
}

// Byte views (which have no ==) compare by content; everything else with ==.
template <typename A, typename B>
bool equal(const A& a, const B& b) {
  if constexpr (std::is_convertible_v<const A&, common::ByteView> &&
                std::is_convertible_v<const B&, common::ByteView>) {
    return std::ranges::equal(common::ByteView(a), common::ByteView(b));
  } else {
    return a == b;
  }
}

#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, ...)                                                   \
  do {                                                                              \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)

// Both values are shown when they differ.
#define FUZZ_CHECK_EQ(a, b)                                                                    \
  do {                                                                                         \
    const auto& fuzzA_ = (a);                                                                  \
    const auto& fuzzB_ = (b);                                                                  \
    if (!::fuzz::equal(fuzzA_, fuzzB_)) {                                                      \
      ::fuzz::fail(__FILE__, __LINE__, #a " == " #b,                                           \
                   "  left:  " + ::fuzz::show(fuzzA_) + "\n  right: " + ::fuzz::show(fuzzB_)); \
    }                                                                                          \
  } while (0)

// The input read a piece at a time; reads past its end give zeros and empty views.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t left() const { return size_ - pos_; }

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }

  // Up to n bytes.
  common::ByteView take(std::size_t n) {
    n = std::min(n, left());
    common::ByteView v(data_ + pos_, n);
    pos_ += n;
    return v;
  }
  common::ByteView rest() { return take(left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::string_view asText(common::ByteView b) { return common::asText(b); }

// A private folder, removed at exit: in memory (/dev/shm) where there is one, since a disk
// file system may flush a replaced file on every close.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec)
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path();
    std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail(__FILE__, __LINE__, "mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces a file with a new one; a failure is a broken assumption of the target.
inline void writeWhole(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) fail(__FILE__, __LINE__, "write " + file.string());
}

}  // namespace fuzz
