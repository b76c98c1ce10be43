// src/svcipc/redact.h
#pragma once

#include <string>
#include <string_view>

namespace svcipc {

// Finds connection keys in text: group 1 is the key up to its host and port, the rest after
// the slash is the token.
extern const char* const kConnectionKeyPattern;

// text with the token of every connection key replaced, for the service's logs.
std::string redactKeys(std::string_view text);

}  // namespace svcipc
