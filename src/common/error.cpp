// src/common/error.cpp
#include "common/error.h"

#ifdef _WIN32
#include "common/win32.h"
#endif

namespace common {

// Builds and searches error chains, where each error shares ownership of an immutable cause, so
// copies of an Error are cheap and share one chain.
Error Error::wrapping(Error cause, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::marking(const ErrorKind& kind, Error cause) {
  // Passes a copy of cause, so its message can be read in the same call.
  Error e = wrapping(cause, cause.message());
  e.kind_ = &kind;
  return e;
}

const Error* Find(const Error& err, const ErrorKind& kind) {
  // Kinds match by address, never by text.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return e;
  }
  return nullptr;
}

bool Is(const Error& err, const ErrorKind& kind) { return Find(err, kind) != nullptr; }

Error FromErrorCode(const std::error_code& ec, std::string_view context) {
  std::string text = ec.message();
#ifdef _WIN32
  // The C++ library's text of a system error is in the ANSI code page.
  if (ec.category() == std::system_category()) {
    if (std::string wide = windowsErrorText(static_cast<unsigned long>(ec.value())); !wide.empty()) text = wide;
  }
#endif
  if (context.empty()) return Error(text);
  return Error(fmt::format("{}: {}", context, text));
}

}  // namespace common
