// src/authority/canonical_json.cpp
#include "authority/canonical_json.h"

namespace authority {
namespace {

// Turns decoded JSON values back into text in two forms: the compact form that signatures cover
// and the indented form for the cache. appendCanonical and appendCanonicalObject recurse into each
// other and drop the signature key on the way, while appendIndented walks non-empty containers
// itself, so it keeps that key, and leaves the rest to appendCanonical. Strings and keys of both
// forms go through appendLiteral. A change to one byte of the compact form makes signatures made
// over the old bytes fail.
constexpr std::string_view kSignatureKey = "signature";

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t validRuneLength(std::string_view s, char32_t& rune) {
  // Reads s[0] unchecked, so s must not be empty; appendLiteral calls this only while i is inside
  // its text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // The lead byte sets the length, the first payload bits and the smallest code point that needs
  // this length.
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. For example C0 80 decodes to 0,
  // which is below min 0x80, so it counts as invalid.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

// strayBytesRaw: the cache file keeps a byte that is not UTF-8 as it is, so that it reads
// back as the same byte and the signed form (where it becomes \ufffd) is unchanged. Writing
// the escape instead would read back as a real U+FFFD, whose signed form differs.
void appendLiteral(std::string& out, std::string_view s, bool strayBytesRaw = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = validRuneLength(s.substr(i), r);
    if (n == 0) {
      if (strayBytesRaw) {
        out += static_cast<char>(c);
      } else {
        out += "\\ufffd";  // one replacement per stray byte
      }
      // Moves on by one byte, not by the length the lead byte promised: E2 82 41 becomes two
      // replacements and then "A".
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void appendCanonicalObject(std::string& out, const Object& o);

void appendCanonical(std::string& out, const Value& v, bool strayBytesRaw = false) {
  if (auto* b = v.asBool()) {
    out += *b ? "true" : "false";
  } else if (auto* n = v.asNumber()) {
    // The literal is copied, never reformatted, so 1.50 stays 1.50 and the signed bytes can be
    // reproduced.
    out += n->literal;
  } else if (auto* s = v.asString()) {
    appendLiteral(out, *s, strayBytesRaw);
  } else if (auto* a = v.asArray()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      // The flag is not passed on: appendIndented, which sets it, sends only scalars and empty
      // containers here.
      appendCanonical(out, (*a)[i]);
    }
    out += ']';
  } else if (auto* o = v.asObject()) {
    appendCanonicalObject(out, *o);
  } else {
    out += "null";
  }
}

void appendCanonicalObject(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : o) {  // std::map: byte-wise key order
    // Skipped before the comma logic, so no stray comma appears: a object with "a" 1 and a
    // signature becomes {"a":1}.
    if (key == kSignatureKey) continue;
    if (!first) out += ',';
    first = false;
    appendLiteral(out, key);
    out += ':';
    appendCanonical(out, member);
  }
  out += '}';
}

// level is the depth of the line on which v starts; children go one level deeper and the closing
// bracket returns to level.
void appendIndented(std::string& out, const Value& v, int level) {
  const auto newline = [&](int l) {
    out += '\n';
    out.append(static_cast<std::size_t>(l) * 2, ' ');
  };
  // An empty container fails this test and reaches the last branch, which writes its brackets with
  // no line break between them.
  if (auto* a = v.asArray(); a && !a->empty()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      newline(level + 1);
      appendIndented(out, (*a)[i], level + 1);
    }
    newline(level);
    out += ']';
  } else if (auto* o = v.asObject(); o && !o->empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *o) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      appendLiteral(out, key, true);
      out += ": ";
      appendIndented(out, member, level + 1);
    }
    newline(level);
    out += '}';
  } else {
    appendCanonical(out, v, true);  // scalars and empty containers read the same either way
  }
}

}  // namespace

std::string canonicalSignedPayload(const Value& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

std::string canonicalSignedPayload(const Object& obj) {
  std::string out;
  appendCanonicalObject(out, obj);
  return out;
}

std::string jsonStringLiteral(std::string_view s) {
  std::string out;
  appendLiteral(out, s);
  return out;
}

std::string encodeIndented(const Object& obj) {
  std::string out;
  appendIndented(out, Value(obj), 0);
  return out;
}

}  // namespace authority
