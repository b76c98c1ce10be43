// src/common/text.cpp
#include "common/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace common {

// Decodes one UTF-8 sequence; returns the rune and its length, or length 0 when invalid.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  // The first byte is read without a check, so callers must pass non-empty text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t r = 0;
  // The smallest code point that needs n bytes; a lower result means an overlong encoding.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {0, 0};
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces from en quad to hair space. The zero-width space 0x200B lies
      // just past it and is not counted.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable for quoting purposes: not a control, not a separator other than space.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // The soft hyphen and, further down, the zero-width, direction and other format characters do
  // not show on screen, so quote() spells them out as escapes.
  if (r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Private-use characters have no agreed appearance; the test for 0xF0000 and up covers the two
  // private planes at the end of Unicode.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  if (isUnicodeSpace(r) && r != ' ') return false;
  return true;
}

// Shortest decimal text of v with at most `prec` fractional digits, trailing zeros dropped.
std::string fraction(std::uint64_t v, int digits) {
  // Zero-padding to the full width keeps the place value: 5 of 3 digits is 005, while 500 shrinks
  // to 5. Zero becomes an empty string, which tells callers to leave out the point.
  std::string s = fmt::format("{:0{}}", v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// Text of u units of size `unit` with the fraction written out, as in 1.5µs or 850ms.
std::string fracUnits(std::uint64_t u, std::uint64_t unit, int digits, const char* suffix) {
  // unit must be 10 to the power of digits, or the remainder would not read as a decimal fraction.
  // 1500 with unit 1000 gives 1 and 500, so 1.5.
  std::string out = std::to_string(u / unit);
  if (const auto f = fraction(u % unit, digits); !f.empty()) out += "." + f;
  return out + suffix;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    // An invalid byte is not space and ends the trimming, so it stays in the result.
    if (n == 0 || !isUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walk back to the start of the last rune.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    auto [r, n] = decodeRune(s.substr(i));
    // The decoded rune must reach exactly to the end. A space followed by a stray continuation
    // byte decodes as one byte out of two, so nothing is cut off.
    if (n == 0 || i + n != s.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Changes ASCII letters only; bytes of multi-byte characters are left alone, so UTF-8 text stays
// intact.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no lower case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    // Latin Extended-A alternates upper/lower, with the run 0x139–0x148 and 0x179–0x17E
    // shifted by one.
    const bool shifted = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (shifted ? (r % 2 == 1) : (r % 2 == 0)) return r + 1;
    return r;
  }
  // 0x3A2 is an unassigned gap in the Greek capitals.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  // These Cyrillic capitals lie 0x50 below their small letters, unlike the main alphabet above
  // with 0x20: 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  // In these ranges capitals are even and the small letter follows. 0x4C0 to 0x4CF are left out
  // because their pairs do not follow that pattern.
  if (((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) &&
      r % 2 == 0) {
    return r + 1;
  }
  return r;
}


}  // namespace

// The value is not checked, so the caller must pass a valid code point. 0x20AC takes the
// three-byte branch: its top bits give E2, the middle six 82 and the low six AC.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  // Enough for the whole result, because each mapping in lowerRune keeps the encoded length.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (n == 0) {
      // An invalid byte is copied unchanged and decoding resumes at the next one, so no input is
      // lost.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    appendUTF8(out, lowerRune(r));
    s.remove_prefix(n);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding covers ASCII letters alone and cannot change the length, so different sizes settle the
  // answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first; an empty list gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[0]);
      // A byte outside valid UTF-8 is shown by its value, so FF becomes \xff and cannot be
      // confused with a real U+FFFD.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      s.remove_prefix(1);
      continue;
    }
    // Both characters are printable, so they must be handled before the general test below, which
    // would copy them without the backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
          }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // The magnitude as unsigned so that the most negative value is representable.
  const std::uint64_t u = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(ns)
                              : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second a single unit is chosen by size, so 1500 ns is written as 1.5µs.
    if (u < 1'000ULL) out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL) out = fracUnits(u, 1'000ULL, 3, "µs");
    else out = fracUnits(u, 1'000'000ULL, 6, "ms");
  } else {
    // Seconds keep the fraction, and whole minutes are split off: 5430.5 s is 90 minutes and 30.5
    // s, which gives 1h30m30.5s.
    const std::uint64_t secNs = u % 60'000'000'000ULL;
    const std::uint64_t totalMin = u / 60'000'000'000ULL;
    out = fracUnits(secNs, 1'000'000'000ULL, 9, "s");
    if (totalMin > 0) {
      const std::uint64_t h = totalMin / 60, m = totalMin % 60;
      // Once a larger unit appears the smaller ones stay even at zero, so one hour reads 1h0m0s.
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatRFC3339Nano(std::int64_t unixNanos) {
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t nanos = unixNanos % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 are moved down a second to keep the fraction
  // positive: -1 ns becomes second -1 with 999999999 ns.
  if (nanos < 0) { nanos += 1'000'000'000; secs -= 1; }
  // Civil date from days since the epoch (Howard Hinnant's algorithm).
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) { rem += 86400; days -= 1; }
  // Counts days from 1 March of year 0. With years starting in March, the leap day is the last day
  // of a year and does not shift the months before it.
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment makes
  // the division round down for negative z as well.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Year within the era, 0 to 399, with the leap days taken out before dividing by 365.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0; 153 is the number of days in five months from March on. Day 0
  // of 1970 has doy 306, so mp is 10 and dd is 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t dd = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t mm = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the calendar year is one more: 1969
  // becomes 1970 for the epoch itself.
  if (mm <= 2) ++y;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mm, dd, rem / 3600,
                                rem / 60 % 60, rem % 60);
  // Trailing zeros are dropped and a whole second gets no point, so the text varies in length and
  // does not sort by time as plain strings.
  if (nanos != 0) out += "." + fraction(static_cast<std::uint64_t>(nanos), 9);
  return out + "Z";
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return formatRFC3339Nano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string formatBytes(std::uint64_t n) {
  static constexpr std::array<const char*, 6> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  std::size_t i = 0;
  // Stops at the last unit, so larger values grow in PiB: 2^60 bytes gives 1024.0 PiB. 1536 is
  // divided once and gives 1.5 KiB.
  while (v >= 1024 && i + 1 < kUnits.size()) { v /= 1024; ++i; }
  return fmt::format("{:.1f} {}", v, kUnits[i]);
}

}  // namespace common
