// src/bbr/debug_trace.h
#pragma once

#include <cstdio>
#include <string_view>

namespace bbr {

// Whether a value reads as true the way the trace switch is read: "1", "t", "T", "TRUE",
// "true", "True".
bool parseDebugSwitch(std::string_view value);

// "[BBRSender] [15:04:05] message\n" with the local wall-clock time.
void writeTraceLine(std::FILE* out, std::string_view message);

}  // namespace bbr
