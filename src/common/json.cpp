// src/common/json.cpp
#include "common/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace common {

// Writes, lays out, repairs and reads JSON text. On the writing side each key or value first goes
// through separate(), which decides on the comma from a stack with one entry per open container
// and a flag left by the last key; so every begin call needs its matching end call, and a key must
// be followed by its value. On the reading side the text passes through repairStrings before
// Boost.JSON parses it, and the jsonGet overloads then copy members of the resulting tree into
// typed fields, returning a mismatch as a failed Status.
void JsonWriter::separate() {
  // The value after a key belongs to the same member, so it takes no comma. The flag is cleared
  // here, which lets the next key or element get one again.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The stack is empty at the top level, where a lone value has no separator.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate() has updated the parent's entry, so the parent already counts this
  // object as an item while the object itself starts out empty.
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // Popping brings the parent's entry back on top. Calling this without an open container would
  // pop an empty vector, which is undefined behaviour.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
// The comma goes before the key, and afterKey_ then holds back the one before its value: two int
// fields a and b come out as {"a":1,"b":2}.
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  out_ += jsonQuote(k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::value(std::string_view v) {
  separate();
  out_ += jsonQuote(v);
  return *this;
}
JsonWriter& JsonWriter::value(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::value(double v) {
  separate();
  // NaN and the infinities come out as null, because JSON has no number for them.
  out_ += formatJSONNumber(v);
  return *this;
}
JsonWriter& JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::value(const std::vector<std::string>& v) {
  // The nested calls do the separating: beginArray places the comma before the list and each
  // value(s) those between elements. An empty vector gives [].
  beginArray();
  for (const auto& s : v) value(s);
  return endArray();
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
// Counts as one value for the commas, but the text is not checked or escaped. The caller must pass
// exactly one complete JSON value, or the whole document becomes malformed.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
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
    // Validate one multi-byte UTF-8 sequence.
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte's payload bits start the code point, and each continuation byte adds six more.
    // When n is 0 the value is meaningless, but valid is false by then and r is not used.
    char32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (b & 0x3F);
    }
    if (valid) {
      // A sequence that spells a smaller code point than its length calls for is overlong and
      // invalid: C0 80 decodes to 0, below the minimum of 0x80 for two bytes. Surrogates and
      // values past 0x10FFFF are refused too.
      const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      valid = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      // Only the bad byte is skipped, so decoding resumes at the very next one. A cut-off E2 82 at
      // the end gives two replacements, one for each byte.
      ++i;
      continue;
    }
    // These two separators are legal inside JSON strings, but older JavaScript treats them as line
    // ends in its string literals; the escape suits both.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatJSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept in fixed notation; in scientific form it would be written with a needless
  // exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument to_chars picks the fewest digits that read back as the same
  // double. The buffer is large enough because fixed notation is used only below 1e21 and from
  // 1e-6 up.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 → e-7, as the shortest JSON form.
    if (auto e = s.find('e'); e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
      // to_chars writes at least two exponent digits, so a single leading zero is the most there
      // can be. 1e+21 has no zero there and stays as it is.
      s.erase(e + 2, 1);
    }
  }
  return s;
}

// Works on characters, not on a parsed tree, so numbers and strings keep their exact spelling. The
// input is taken to be well-formed JSON; whitespace already between tokens is dropped and laid out
// anew.
std::string indentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool pendingOpen = false;  // a container just opened: its first item needs a new line
  auto newline = [&](int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent;
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until the next token is known. For [1] it is
    // written before the 1; for [] the closing bracket arrives first and no break is written.
    if (pendingOpen && c != '}' && c != ']') {
      pendingOpen = false;
      newline(depth);
    }
    switch (c) {
      case '"': {
        // Copy the string as it is, escapes included.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        // A backslash skips two characters, so an escaped quote does not end the string. In text
        // that stops inside a string, i can pass the end, and the min keeps the copied range
        // within the input.
        out.append(compact.substr(start, std::min(i, compact.size() - 1) - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        ++depth;
        pendingOpen = true;
        break;
      case '}':
      case ']':
        // Lowered before the line break so that the closing bracket lines up with the line that
        // opened the container.
        --depth;
        if (pendingOpen) {
          pendingOpen = false;  // empty container stays on one line
        } else {
          newline(depth);
        }
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Deep enough for any file or answer we read, as deep as the manifest decoder allows.
constexpr std::size_t kMaxJSONDepth = 1000;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the \uXXXX escape at text[at], or -1 when there is none.
int escapeAt(std::string_view text, std::size_t at) {
  // The length test comes first, so an offset at or past the end is allowed and gives -1.
  // repairStrings relies on this when it looks for a second escape six characters on.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!isHexDigit(text[k])) return -1;
    const char c = text[k];
    // Setting bit 0x20 turns A-F into a-f, so one formula serves both cases: for 00e9 the value
    // runs 0, 0, 14, then 14 * 16 + 9 = 233.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // An ASCII byte also gives 0 here, as does a stray continuation byte; the caller asks only about
  // bytes from 0x80 up.
  if (n == 0 || at + n > text.size()) return 0;
  char32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Strings read the way the provider's decoder and our earlier files read them: each byte
// that does not belong to valid UTF-8 stands for U+FFFD, and so does the escape of a
// UTF-16 surrogate that is not half of a pair. Only string literals change, so a document
// that was malformed stays malformed. Empty when the text needs no change.
std::string repairStrings(std::string_view text) {
  std::string out;
  // Unchanged stretches are copied in one piece when the next replacement comes, so clean text
  // costs a scan and no copy.
  std::size_t copied = 0;  // text before this offset is in out already
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int v = escapeAt(text, i);
      if (v < 0xD800 || v > 0xDFFF) {
        // Stepping over both characters of a short escape keeps \" from being taken for the end of
        // the string.
        i += v < 0 ? 2 : 6;  // other escapes are the parser's to judge
        continue;
      }
      const int low = v < 0xDC00 ? escapeAt(text, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      // A lone surrogate; an escape after it is read on its own.
      replace(i, 6, "\\ufffd");
      i += 6;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      if (const std::size_t n = utf8SequenceAt(text, i); n != 0) {
        i += n;
      } else {
        replace(i, 1, "\xEF\xBF\xBD");
        ++i;
      }
    } else {
      ++i;
    }
  }
  // A replacement lies inside a string, after its opening quote, so it always leaves copied above
  // 0. Zero therefore means that nothing was replaced.
  if (copied == 0) return {};
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<boost::json::value> parseJSON(std::string_view text) {
  const std::string repaired = repairStrings(text);
  // text now views repaired, which must stay alive until the parse is done.
  if (!repaired.empty()) text = repaired;
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Errorf("json: {}", ec.message());
  return v;
}

std::string_view jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  // Reached only for a kind outside the enumeration; it gives the function a result on every path.
  return "value";
}

namespace {

Error typeError(const boost::json::value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", jsonKindName(v), field, want);
}

}  // namespace

Status jsonGet(const boost::json::value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status jsonGet(const boost::json::value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

Status jsonGet(const boost::json::value& v, std::int64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
  // 9223372036854775808 gets the overflow message. A number with a fraction or exponent is a
  // double, even 1.0, and is reported as a type mismatch.
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) return Errorf("json: number {} overflows field {} of type int", v.get_uint64(), field);
  return typeError(v, field, "int");
}

Status jsonGet(const boost::json::value& v, int& out, std::string_view field) {
  // int fields hold the platform's 64-bit int on the wire; our ints are 32-bit, so the
  // value must also fit here.
  std::int64_t wide = out;
  // wide starts from the current field value, so a null, which leaves wide alone, writes the same
  // value back. 3000000000 passes this call and is caught by the range check below.
  if (auto st = jsonGet(v, wide, field); !st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Errorf("json: number {} overflows field {} of type int", wide, field);
  }
  out = static_cast<int>(wide);
  return {};
}

Status jsonGet(const boost::json::value& v, std::uint64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_uint64()) {
    out = v.get_uint64();
    return {};
  }
  // Ordinary positive numbers arrive as int64 and are converted; just the negative ones are out of
  // range.
  if (v.is_int64()) {
    if (v.get_int64() < 0) return Errorf("json: number {} overflows field {} of type uint64", v.get_int64(), field);
    out = static_cast<std::uint64_t>(v.get_int64());
    return {};
  }
  return typeError(v, field, "uint64");
}

Status jsonGet(const boost::json::value& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, field, "float64");
  // Integers are accepted as well and converted; those beyond 2^53 may be rounded.
  out = v.to_number<double>();
  return {};
}

Status jsonGet(const boost::json::value& v, std::vector<std::string>& out, std::string_view field) {
  if (v.is_null()) {
    // Null empties a list, whereas the scalar overloads keep the old value.
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  // Elements gather in a temporary, so a bad element leaves out as it was.
  std::vector<std::string> tmp;
  tmp.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // A fresh string for each element makes a null inside the array an empty string: ["a",null]
    // gives "a" and "".
    std::string s;
    if (auto st = jsonGet(e, s, field); !st) return st;
    tmp.push_back(std::move(s));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace common
