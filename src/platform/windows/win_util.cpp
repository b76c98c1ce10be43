/*
 * Converts text between UTF-8 and UTF-16 and formats Windows error codes, with winError building
 * on winErrorText so that messages share one form.
 */
#include "platform/windows/win_util.h"

#include <fmt/format.h>

namespace platform::windows {

std::wstring widen(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  // The first call only measured the length.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) { return common::utf8FromWide(utf16); }

std::string winErrorText(DWORD code) {
  const std::string message = common::windowsErrorText(code);
  return message.empty() ? fmt::format("error {}", code) : fmt::format("{} ({})", message, code);
}

common::Error winError(std::string_view what, DWORD code) {
  return common::Error(fmt::format("{}: {}", what, winErrorText(code)));
}

}  // namespace platform::windows
