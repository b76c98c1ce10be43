// src/common/json.h
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Writes compact JSON with keys in the order they are given. The omit-empty forms leave a
// key out when its value is empty (0, "", false, empty list), as a record declares.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view v);
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  JsonWriter& value(std::int64_t v);
  JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(std::uint64_t v);
  JsonWriter& value(double v);
  JsonWriter& value(bool v);
  JsonWriter& value(const std::vector<std::string>& v);
  JsonWriter& null();
  // Pre-encoded JSON text, inserted as it is.
  JsonWriter& raw(std::string_view json);

  template <typename T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  template <typename T>
  JsonWriter& fieldOmitEmpty(std::string_view k, const T& v) {
    if (isEmpty(v)) return *this;
    return field(k, v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  static bool isEmpty(std::string_view v) { return v.empty(); }
  static bool isEmpty(const std::string& v) { return v.empty(); }
  static bool isEmpty(std::int64_t v) { return v == 0; }
  static bool isEmpty(int v) { return v == 0; }
  static bool isEmpty(std::uint64_t v) { return v == 0; }
  static bool isEmpty(double v) { return v == 0; }
  static bool isEmpty(bool v) { return !v; }
  static bool isEmpty(const std::vector<std::string>& v) { return v.empty(); }
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

// JSON string literal of s: ", \ and control characters escaped, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD.
std::string jsonQuote(std::string_view s);

// Shortest text that reads back as v: fixed notation in [1e-6, 1e21), exponent otherwise.
std::string formatJSONNumber(double v);

// Compact JSON text laid out one member or element per line, each level indented by
// `indent`, with ": " after keys; empty objects and arrays stay "{}" and "[]". No trailing
// newline.
std::string indentJSON(std::string_view compact, std::string_view indent);

// Parses one JSON document; trailing non-space text is an error.
Result<boost::json::value> parseJSON(std::string_view text);

// Typed reads of one decoded member into a field. A JSON null leaves the field unchanged;
// a value of another type fails with a message naming the field.
Status jsonGet(const boost::json::value& v, std::string& out, std::string_view field);
Status jsonGet(const boost::json::value& v, bool& out, std::string_view field);
Status jsonGet(const boost::json::value& v, std::int64_t& out, std::string_view field);
Status jsonGet(const boost::json::value& v, int& out, std::string_view field);
Status jsonGet(const boost::json::value& v, std::uint64_t& out, std::string_view field);
Status jsonGet(const boost::json::value& v, double& out, std::string_view field);
Status jsonGet(const boost::json::value& v, std::vector<std::string>& out, std::string_view field);

// Name of a JSON value's type as the decoder's messages use it.
std::string_view jsonKindName(const boost::json::value& v);

}  // namespace common
