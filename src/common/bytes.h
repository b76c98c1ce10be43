// src/common/bytes.h
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the same memory without copying, so the result must not outlive the text behind s.
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Also a view into b's memory; it is not null-terminated and may hold zero bytes.
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads two bytes at p, highest first: 0x12 0x34 gives 0x1234. Going byte by byte, it needs no
// alignment and ignores the machine's byte order. The caller guarantees the length.
inline std::uint16_t loadBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
inline std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  return (std::uint64_t(loadBigEndian32(p)) << 32) | loadBigEndian32(p + 4);
}
inline void storeBigEndian16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBigEndian32(std::uint8_t* p, std::uint32_t v) {
  // Fills from the last byte backwards, dropping eight bits of v each time, so p[0] ends up with
  // the highest.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void storeBigEndian64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Standard alphabet with padding.
std::string base64Encode(ByteView data);
// Needs a length divisible by four; line breaks and spaces are errors.
Result<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64URLEncode(ByteView data);
// A trailing '=' is an error here.
Result<Bytes> base64URLDecode(std::string_view text);

std::string hexEncode(ByteView data);
// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
// Takes either case and no "0x" prefix; empty text gives empty bytes.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace common
