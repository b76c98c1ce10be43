// src/common/win32.h
// The Windows API for common's own leaf facilities, without the macros that clash with ours.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace common {

// UTF-16 to UTF-8; invalid sequences become U+FFFD.
std::string utf8FromWide(std::wstring_view w);
// The system's text for a Win32 error code, in UTF-8 whatever the ANSI code page, without
// its final full stop; empty when the system has none.
std::string windowsErrorText(unsigned long code);

}  // namespace common
#endif
