// src/common/text.h
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// Surrounding ASCII and Unicode white space removed, as user input is compared.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; other text
// is kept as it is. Enough for the Russian and English texts the protocol carries.
std::string toLowerUnicode(std::string_view s);
// Appends the UTF-8 encoding of rune r.
void appendUTF8(std::string& out, char32_t r);
// Decodes one UTF-8 sequence at the start of s (not empty); the rune and its length, or
// length 0 when the bytes are not valid UTF-8.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s);
// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view prefix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A double-quoted string with Go-style escapes (\", \\, \n, \t, \xNN for invalid bytes,
// \u/\U for non-printable runes), as the %q verb prints it.
std::string quote(std::string_view s);

// The compact duration form: 0s, 850ms, 1.234s, 2m3.5s, 1h0m0s, 1.5µs, 12ns.
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);
std::string formatRFC3339Nano(std::int64_t unixNanos);

// Byte counts for people: 512 B, 1.5 KiB, 3.2 MiB.
std::string formatBytes(std::uint64_t n);

}  // namespace common
