// src/svcipc/redact.cpp
#include "svcipc/redact.h"

#include <re2/re2.h>

namespace svcipc {

const char* const kConnectionKeyPattern = R"((?i)\b((?:vpn|zr)://[^/\s"'<>]+)/[^\s"'<>]+)";

std::string redactKeys(std::string_view text) {
  static const re2::RE2 re(kConnectionKeyPattern);
  std::string out(text);
  re2::RE2::GlobalReplace(&out, re, R"(\1/[скрыто])");
  return out;
}

}  // namespace svcipc
