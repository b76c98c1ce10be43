// src/sysproxy/backup.cpp
#include "sysproxy/backup.h"

#include <boost/json.hpp>

#include "common/bytes.h"
#include "common/json_fields.h"

namespace sysproxy {
namespace {

namespace json = boost::json;
using common::Status;

// Stores a backup of named values, each a type number with raw bytes, as JSON and reads it back.
// writeBackup encodes the bytes as base64, and decodeBackup rebuilds the map through decodeValue.
// Keys are matched without regard to case, and unknown ones are ignored.
Status decodeValue(const json::value& v, Value& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into field {} of type object",
                          common::jsonKindName(v), field);
  }
  for (const auto& m : v.get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    if (common::equalFold(key, "type")) {
      std::uint64_t t = 0;
      if (auto st = common::jsonGet(m.value(), t, "type"); !st) return st;
      // Read as 64 bits and checked before the cast, which would otherwise turn 4294967296 into 0.
      if (t > 0xFFFFFFFFu) return common::Error("json: cannot unmarshal number into field type of type uint32");
      out.Type = static_cast<std::uint32_t>(t);
    } else if (common::equalFold(key, "data")) {
      // Null gives empty data, not an error.
      if (m.value().is_null()) {
        out.Data.clear();
        continue;
      }
      std::string text;
      if (auto st = common::jsonGet(m.value(), text, "data"); !st) return st;
      auto raw = common::base64Decode(text);
      if (!raw) return common::Wrap(std::move(raw).error(), "json: field data: {}");
      out.Data.assign(raw->begin(), raw->end());
    }
  }
  return {};
}

}  // namespace

// Appends one object to the caller's writer, so a backup can sit inside a larger document. The two
// flags are left out when false; the server is written even when empty.
void writeBackup(common::JsonWriter& w, const Backup& backup) {
  w.beginObject().key("values").beginObject();
  for (const auto& [name, value] : backup.Values) {
    w.key(name).beginObject();
    w.field("type", static_cast<std::uint64_t>(value.Type));
    w.field("data", common::base64Encode(common::asBytes(value.Data)));
    w.endObject();
  }
  w.endObject();
  w.field("server", backup.Server);
  w.fieldOmitEmpty("recovered", backup.Recovered);
  w.fieldOmitEmpty("auto_detect", backup.AutoDetect);
  w.endObject();
}

// Null changes nothing, and a key that is absent leaves its field as it was. An error may come
// after some fields were already set, so out should not be used then.
Status decodeBackup(const json::value& v, Backup& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type sysproxy.Backup",
                          common::jsonKindName(v));
  }
  for (const auto& m : v.get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    if (common::equalFold(key, "values")) {
      // Cleared before the null test, so null empties the map and old entries do not mix with the
      // decoded ones.
      out.Values.clear();
      if (m.value().is_null()) continue;
      if (!m.value().is_object()) {
        return common::Errorf("json: cannot unmarshal {} into field values of type map",
                              common::jsonKindName(m.value()));
      }
      for (const auto& e : m.value().get_object()) {
        Value val;
        // A null entry still gets its name in the map, with a default Value.
        if (auto st = decodeValue(e.value(), val, "values"); !st) return st;
        out.Values[std::string(e.key())] = std::move(val);
      }
    } else if (common::equalFold(key, "server")) {
      if (auto st = common::jsonGet(m.value(), out.Server, "server"); !st) return st;
    } else if (common::equalFold(key, "recovered")) {
      if (auto st = common::jsonGet(m.value(), out.Recovered, "recovered"); !st) return st;
    } else if (common::equalFold(key, "auto_detect")) {
      if (auto st = common::jsonGet(m.value(), out.AutoDetect, "auto_detect"); !st) return st;
    }
  }
  return {};
}

}  // namespace sysproxy
