// fuzz/json_oracle.h
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// The length of the valid UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
inline std::size_t validUTF8Sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// Text as a Go-style decoder reads it: each byte that does not start a valid UTF-8 sequence
// becomes U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = validUTF8Sequence(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The value of four hex digits at s[i], or -1.
inline long hex4(std::string_view s, std::size_t i) {
  if (i > s.size() || s.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// text with every \u escape of a surrogate that is not half of a pair written as \ufffd,
// which is how a Go-style decoder reads it.
inline std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const long u = hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const bool escapeFollows = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
    const long low = escapeFollows ? hex4(text, i + 8) : -1;
    const bool pair = u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF;
    if (pair) {
      out.append(text.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

// The JSON documents our decoders must take: well inside the 1000 levels of nesting the
// manifest decoder allows, with any bytes inside strings and lone surrogate escapes (read
// as U+FFFD). Nothing when text is not one.
inline std::optional<boost::json::value> acceptableJSON(std::string_view rawText) {
  const std::string text = replaceLoneSurrogates(rawText);
  boost::json::parse_options opt;
  opt.max_depth = 900;
  opt.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// The one member key of a decoded object, or nothing when v is anything else.
inline const boost::json::value* onlyMember(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr || o->size() != 1 || !o->contains(key)) return nullptr;
  return o->if_contains(key);
}

}  // namespace fuzz
