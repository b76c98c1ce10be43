// src/common/json_fields.h
// Decoding JSON objects into records through a table of fields, the way the provider's
// and our own files are read: members applied in document order (a later duplicate wins),
// unknown keys ignored, a value of the wrong type failing the whole decode.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace common {

template <typename T>
struct JsonField {
  std::string_view key;
  Status (*set)(const boost::json::value&, T&);
};

// A scalar or string-list member through the matching jsonGet; modules bring this into
// their own set of decodeInto overloads with a using-declaration.
template <typename T>
  requires requires(const boost::json::value& v, T& out) { jsonGet(v, out, std::string_view{}); }
Status decodeInto(const boost::json::value& v, T& out, std::string_view field) {
  return jsonGet(v, out, field);
}

enum class JsonKeys { Exact, IgnoreCase };

template <typename T, std::size_t N>
Status jsonDecodeObject(const boost::json::value& v, T& out, const std::array<JsonField<T>, N>& fields,
                        std::string_view what, JsonKeys keys) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", jsonKindName(v), what);
  }
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    for (const auto& f : fields) {
      if (keys == JsonKeys::Exact ? key == f.key : equalFold(key, f.key)) {
        if (auto st = f.set(member.value(), out); !st) return st;
        break;
      }
    }
  }
  return {};
}

// A JSON array into a list, each element through element(value, T&, field). Null empties it.
template <typename T, typename F>
Status jsonGetList(const boost::json::value& v, std::vector<T>& out, std::string_view field, F&& element) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) {
    return Errorf("json: cannot unmarshal {} into field {} of type array", jsonKindName(v), field);
  }
  std::vector<T> tmp(v.get_array().size());
  for (std::size_t i = 0; i < tmp.size(); ++i) {
    if (auto st = element(v.get_array()[i], tmp[i], field); !st) return st;
  }
  out = std::move(tmp);
  return {};
}

}  // namespace common
