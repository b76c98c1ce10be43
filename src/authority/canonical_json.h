// src/authority/canonical_json.h
#pragma once

#include <string>
#include <string_view>

#include "authority/json_values.h"

namespace authority {

// The bytes a manifest's signature covers: compact JSON, object keys in byte-wise order,
// numbers as their literal text, the member "signature" left out of every object at any
// depth, strings escaped as jsonStringLiteral does.
std::string canonicalSignedPayload(const Value& v);
std::string canonicalSignedPayload(const Object& obj);

// A JSON string literal that escapes exactly: " and \ with a backslash; \b \f \n \r \t;
// other bytes below 0x20 as \u00XX (lower-case hex); < > & as \u003c \u003e \u0026;
// U+2028 and U+2029; and every byte that is not part of valid UTF-8 as \ufffd. All other
// text is written as its raw UTF-8 bytes.
std::string jsonStringLiteral(std::string_view s);

// The object as the cache file holds it: sorted keys, literal numbers, strings escaped as
// above, two-space indentation, ": " after keys, "{}"/"[]" for empty containers, no
// trailing newline. Unlike the signed form, "signature" members are kept, and bytes that are
// not valid UTF-8 are written unchanged so that the text decodes to the same object.
std::string encodeIndented(const Object& obj);

}  // namespace authority
