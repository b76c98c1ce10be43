// src/platform/windows/win_util.h
// Helpers the Windows adapters share: the API itself, text conversion and error values.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/win32.h"

namespace platform::windows {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A function of a system DLL looked up at run time: null where this system (or Wine) has none,
// where a call through the import would abort the program. The DLL stays loaded.
template <typename Fn>
Fn systemFunction(const wchar_t* dll, const char* name) {
  HMODULE lib = ::GetModuleHandleW(dll);
  if (lib == nullptr) lib = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return Fn{};
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

// "<system text> (<code>)", or "error <code>" when the system has no text.
std::string winErrorText(DWORD code);
// "<what>: <system text> (<code>)". Codes of the IP Helper and the service manager are
// Win32 error codes, so one formatter serves every adapter.
common::Error winError(std::string_view what, DWORD code);
inline common::Error lastError(std::string_view what) { return winError(what, ::GetLastError()); }

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns an open registry key.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY k) : k_(k) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  ~Key() {
    if (k_) ::RegCloseKey(k_);
  }
  HKEY get() const { return k_; }
  HKEY* out() { return &k_; }

 private:
  HKEY k_ = nullptr;
};

// "<what>: <system text> (<code>)" for a registry call's status.
inline common::Error regError(std::string_view what, LSTATUS code) {
  return common::Errorf("{}: {}", what, winErrorText(static_cast<DWORD>(code)));
}

}  // namespace platform::windows
