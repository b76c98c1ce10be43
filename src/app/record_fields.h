// src/app/record_fields.h
// The field tables of the application's records: member `member` of T under JSON key `key`,
// decoded by whichever decodeInto overload the including file offers for its type (with
// common's scalar readers brought in by `using common::decodeInto`).
#pragma once

#include "common/json_fields.h"

#define APP_FIELD(T, key, member)                                                                              \
  common::JsonField<T> {                                                                                       \
    key, [](const boost::json::value& v, T& r) -> common::Status { return decodeInto(v, r.member, key); } \
  }
