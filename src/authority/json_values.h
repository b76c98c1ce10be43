// src/authority/json_values.h
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace authority {

// A JSON number kept as the literal text it had in the document, so that a signed document
// can be written out again exactly.
struct Number {
  std::string literal;
  bool operator==(const Number&) const = default;
};

class Value;
using Array = std::vector<Value>;
// Keys in byte-wise order of their raw UTF-8, the order the signed form needs.
using Object = std::map<std::string, Value>;

// A decoded JSON value: null, boolean, number, string, array or object.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Value(bool b) : v_(b) {}  // NOLINT
  Value(Number n) : v_(std::move(n)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Object o) : v_(std::move(o)) {}  // NOLINT

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const Number* asNumber() const { return std::get_if<Number>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  Object* asObject() { return std::get_if<Object>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_{nullptr};
};

// Decodes the first JSON value of data as an object, numbers kept as literal text. Bytes
// after that value are not looked at. A top-level null gives an empty object; any other
// value that is not an object is an error. A key given twice keeps its last value. String
// bytes that are not valid UTF-8 are kept as they are.
common::Result<Object> DecodeJSONMap(std::string_view data);

// The member `key` of obj, or nullptr when it is absent.
const Value* member(const Object& obj, std::string_view key);

// Readers of decoded values; nullptr stands for an absent value.
// A string trimmed of white space, a number's literal, "true"/"false", "" for null or
// absent, and for arrays and objects a text that matches nothing a caller expects.
std::string StringValue(const Value* v);
// A number literal or trimmed string read as a base-10 signed 64-bit integer: out of range
// gives the nearest limit, anything else (fractions, exponents, other types) gives 0.
std::int64_t IntValue(const Value* v);
// A boolean, or a trimmed string that is "1", "t", "T", "TRUE", "true" or "True".
bool BoolValue(const Value* v);

inline std::string StringValue(const Object& obj, std::string_view key) {
  return StringValue(member(obj, key));
}
inline std::int64_t IntValue(const Object& obj, std::string_view key) {
  return IntValue(member(obj, key));
}
inline bool BoolValue(const Object& obj, std::string_view key) {
  return BoolValue(member(obj, key));
}

}  // namespace authority
