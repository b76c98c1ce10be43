// src/sysproxy/backup.h
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace sysproxy {

// One registry value as it was before the change: its type and raw bytes.
struct Value {
  std::uint32_t Type = 0;
  std::string Data;  // raw bytes

  bool operator==(const Value&) const = default;
};

// What is needed to put the system proxy settings back.
struct Backup {
  std::map<std::string, Value> Values;  // names in byte order, as written
  std::string Server;
  bool Recovered = false;
  bool AutoDetect = false;

  bool operator==(const Backup&) const = default;
};

// {"values":{name:{"type":N,"data":"<Base64>"}},"server":…[,"recovered":true][,"auto_detect":true]}
void writeBackup(common::JsonWriter& w, const Backup& backup);
common::Status decodeBackup(const boost::json::value& v, Backup& out);

}  // namespace sysproxy
