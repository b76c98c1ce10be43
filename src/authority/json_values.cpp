// src/authority/json_values.cpp
#include "authority/json_values.h"

#include <fmt/format.h>

#include <limits>

#include "common/text.h"

namespace authority {
namespace {

// Deep enough for any manifest, shallow enough for a small thread stack.
constexpr int kMaxDepth = 1000;

// Shows one byte in an error message. Control bytes and those from 0x7f up appear in hex, so a
// line feed reads '\x0a' and the message stays printable ASCII.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}


bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict RFC 8259 reader of one value. Strings keep invalid UTF-8 bytes as they are (the
// signed form escapes them); a lone UTF-16 surrogate escape becomes U+FFFD.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader. The methods share the position i_, and
  // each one leaves it just past what it has read.
  explicit Reader(std::string_view s) : s_(s) {}

  // Values are filled in through out: a Result<Value> upsets GCC 12's flow analysis.
  common::Status value(int depth, Value& out) {
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    // The top value has depth 1 and each container adds one, so a value inside 1000 nested
    // containers has depth 1001 and is refused, even if it is a scalar.
    if (depth > kMaxDepth) return common::Error("json: exceeded max depth");
    const char c = s_[i_];
    switch (c) {
      case '{': return object(depth, out);
      case '[': return array(depth, out);
      case '"': {
        auto str = string();
        if (!str) return str.error();
        out = Value(std::move(*str));
        return {};
      }
      // out is set before the word is checked; when word fails, the caller returns the error and
      // drops the value.
      case 't': out = Value(true); return word("true");
      case 'f': out = Value(false); return word("false");
      case 'n': out = Value(); return word("null");
      default:
        if (c == '-' || isDigit(c)) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  // Lets DecodeJSONMap tell blank input ("EOF") from input that breaks off inside a value
  // ("unexpected EOF").
  bool startsEmpty() {
    skipSpace();
    return atEnd();
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  common::Error unexpectedEnd() const { return common::Error("unexpected EOF"); }
  // Reads s_[i_], so i_ must stand on the offending character and not at the end; callers test
  // atEnd first or have just read that character.
  common::Error invalid(std::string_view context) const {
    return common::Errorf("invalid character {} {}", describe(s_[i_]), context);
  }

  // Stops after the last letter of w. In an array, "truex" therefore passes here and the array
  // refuses the "x".
  common::Status word(std::string_view w) {
    for (std::size_t k = 0; k < w.size(); ++k, ++i_) {
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] != w[k]) return invalid(fmt::format("in literal {} (expecting '{}')", w, w[k]));
    }
    return {};
  }

  common::Status number(Value& out) {
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[i_])) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part: in an array, 012 reads as 0 and the "1" is then
    // refused as neither a comma nor a bracket.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!atEnd() && isDigit(s_[i_])) ++i_;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[i_])) return invalid("after decimal point in numeric literal");
      while (!atEnd() && isDigit(s_[i_])) ++i_;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[i_])) return invalid("in exponent of numeric literal");
      while (!atEnd() && isDigit(s_[i_])) ++i_;
    }
    // The text is stored as written instead of being converted, so the signed form can repeat it
    // and long integers lose no digits.
    out = Value(Number{std::string(s_.substr(start, i_ - start))});
    return {};
  }

  // Returns the value of four hex digits and moves past them. With fewer than four characters left
  // it returns -2 and stays put; at a non-hex character it returns -1 with i_ on that character,
  // ready for invalid.
  int hex4() {
    if (i_ + 4 > s_.size()) return -2;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) {
        i_ += static_cast<std::size_t>(k);
        return -1;
      }
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  // Expects i_ on the opening quote and leaves it after the closing one. Object keys and string
  // values both come through here.
  common::Result<std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (atEnd()) return unexpectedEnd();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd()) return unexpectedEnd();
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const int hi = hex4();
          if (hi == -2) return unexpectedEnd();
          if (hi < 0) return invalid("in \\u hexadecimal character escape");
          char32_t r = static_cast<char32_t>(hi);
          // A high surrogate counts only together with a low one in the escape right after it.
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            const int lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
            } else {
              // The reset also covers a malformed second escape: the loop reads it again and
              // reports the error there.
              i_ = save;  // not a pair: the next escape stands on its own
              r = 0xFFFD;
            }
          } else if (r >= 0xD800 && r < 0xE000) {
            r = 0xFFFD;
          }
          common::appendUTF8(out, r);
          break;
        }
        default:
          // i_ is already past the escape letter; stepping back makes the message name that
          // letter.
          --i_;
          return invalid("in string escape code");
      }
    }
  }

  common::Status array(int depth, Value& result) {
    ++i_;
    Array out;
    skipSpace();
    // The empty array is settled before the loop. Inside the loop a value must follow each comma,
    // so [1,] is refused.
    if (!atEnd() && s_[i_] == ']') {
      ++i_;
      result = Value(std::move(out));
      return {};
    }
    while (true) {
      out.emplace_back();
      // The element is filled in place. On an error the partial array is dropped and result stays
      // untouched.
      if (auto st = value(depth + 1, out.back()); !st) return st;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        result = Value(std::move(out));
        return {};
      }
      return invalid("after array element");
    }
  }

  common::Status object(int depth, Value& result) {
    ++i_;
    Object out;
    skipSpace();
    if (!atEnd() && s_[i_] == '}') {
      ++i_;
      result = Value(std::move(out));
      return {};
    }
    while (true) {
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      // Also reached after a comma, so a trailing comma before the closing brace is refused.
      if (s_[i_] != '"') return invalid("looking for beginning of object key string");
      auto key = string();
      if (!key) return key.error();
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] != ':') return invalid("after object key");
      ++i_;
      Value v;
      if (auto st = value(depth + 1, v); !st) return st;
      out.insert_or_assign(std::move(*key), std::move(v));  // the last of equal keys wins
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        result = Value(std::move(out));
        return {};
      }
      return invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// DecodeJSONMap has dealt with null and objects before it calls this; a null would be named
// "object" here.
std::string_view kindName(const Value& v) {
  if (v.asBool()) return "bool";
  if (v.asNumber()) return "number";
  if (v.asString()) return "string";
  if (v.asArray()) return "array";
  return "object";
}

// Base-10 signed 64-bit, clamped at the limits; 0 for anything that is not an integer.
std::int64_t parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further, to 2^63.
  const std::uint64_t limit = negative ? kMax + 1 : kMax;
  std::uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    if (!isDigit(c)) return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 922337203685477580 and d = 8, the
    // positive limit gives 922337203685477579 and overflows, while the negative limit gives
    // 922337203685477580 and fits.
    if (overflow || n > (limit - d) / 10) {
      overflow = true;
      // Scanning goes on after an overflow, because a later non-digit must still turn the result
      // into 0.
      continue;
    }
    n = n * 10 + d;
  }
  if (overflow) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  // The minimum is returned by name, since its magnitude does not fit a positive int64.
  if (negative) return n == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace

common::Result<Object> DecodeJSONMap(std::string_view data) {
  Reader r(data);
  if (r.startsEmpty()) return common::Error("EOF");
  Value v;
  if (auto st = r.value(1, v); !st) return std::move(st).error();
  // A bare null decodes to an empty object instead of an error.
  if (v.isNull()) return Object{};
  if (auto* obj = v.asObject()) return std::move(*obj);
  return common::Errorf("json: cannot unmarshal {} into an object", kindName(v));
}

const Value* member(const Object& obj, std::string_view key) {
  // The pointer refers into obj and is valid only while that member exists.
  const auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

std::string StringValue(const Value* v) {
  if (v == nullptr || v->isNull()) return {};
  if (auto* s = v->asString()) return std::string(common::trimSpace(*s));
  // A number comes back as written, so 1.0 gives "1.0" and not "1".
  if (auto* n = v->asNumber()) return n->literal;
  if (auto* b = v->asBool()) return *b ? "true" : "false";
  // Never a host, a status, a date or Base64: brackets are no part of any of them.
  return v->asArray() ? "[array]" : "[object]";
}

// Only plain integers count: 1.5 and 1e3 give 0, as do booleans and containers, so 0 does not tell
// a missing value from an unusable one.
std::int64_t IntValue(const Value* v) {
  if (v == nullptr) return 0;
  if (auto* n = v->asNumber()) return parseInt64(n->literal);
  if (auto* s = v->asString()) return parseInt64(common::trimSpace(*s));
  return 0;
}

// Strings must match one of the listed spellings exactly after trimming; "yes", "tRUE" and the
// number 1 are false.
bool BoolValue(const Value* v) {
  if (v == nullptr) return false;
  if (auto* b = v->asBool()) return *b;
  if (auto* s = v->asString()) {
    const auto t = common::trimSpace(*s);
    return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
  }
  return false;
}

}  // namespace authority
