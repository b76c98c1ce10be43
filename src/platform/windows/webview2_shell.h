// src/platform/windows/webview2_shell.h
// Pieces of the Windows shell that stand on their own: the window's place on its monitor
// and the hand-over of a later start's arguments to the running instance.
#pragma once

#include "common/win32.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// The page's origin: the embedded files are served for it alone. A reserved name (RFC 2606),
// as the runtime's documentation names app-served hosts, so that it can never be a real site.
inline constexpr wchar_t kShellOrigin[] = L"https://app.ostrell.example";

// px at 96 DPI scaled to dpi.
int scaledForDpi(int px, unsigned dpi);

// A width × height window centred in the work area, kept inside it where it fits (its
// top-left corner inside it where it does not).
RECT placeInWorkArea(const RECT& workArea, int width, int height);

// WM_COPYDATA's payload for a later start's arguments: a count and length-prefixed UTF-8
// texts (little-endian 32-bit). Decoding refuses anything malformed: the sender is any
// program on the desktop.
std::string encodeHandOver(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decodeHandOver(std::string_view data);

// The running instance's window class and single-instance mutex for an application id.
std::wstring shellWindowClass(std::string_view appID);
std::wstring shellInstanceMutex(std::string_view appID);

}  // namespace platform::windows
