// src/common/error.h
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace common {

// A fixed failure kind. Errors made from it are recognised by identity (its address),
// however deeply they are wrapped afterwards.
struct ErrorKind {
  const char* text;
};

// An error value: a message, an optional wrapped cause and an optional kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(const ErrorKind& kind) : msg_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose
  Error(const ErrorKind& kind, std::string message) : msg_(std::move(message)), kind_(&kind) {}

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }
  const std::string& what() const { return msg_; }

  // Error whose text is `text` and whose cause is `cause` (kept reachable for Is).
  static Error wrapping(Error cause, std::string text);
  // cause marked as being of `kind`, with the cause's own text.
  static Error marking(const ErrorKind& kind, Error cause);

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
};

// True when err or anything it wraps was made from kind.
bool Is(const Error& err, const ErrorKind& kind);

// The innermost error of the chain that was made from kind, or nullptr.
const Error* Find(const Error& err, const ErrorKind& kind);

// Wrap(cause, "open ZR control session: {}"): the first argument is the cause's text;
// further arguments follow it ("{1} failed: {0}").
template <typename... Args>
Error Wrap(Error cause, fmt::format_string<std::string_view, Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::string_view(cause.message()), std::forward<Args>(args)...);
  return Error::wrapping(std::move(cause), std::move(text));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Error from a system or library error code, with an optional context prefix.
Error FromErrorCode(const std::error_code& ec, std::string_view context = {});

// The I/O sentinels shared by every stream of the project.
inline const ErrorKind ErrEOF{"EOF"};
inline const ErrorKind ErrTimeout{"i/o timeout"};
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrClosed{"use of closed network connection"};

// The value or the error of a fallible call.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Only for frameworks that need a default (coroutine plumbing); holds an error.
  Result() : v_(std::in_place_index<1>, Error("result not set")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, ErrorKind>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_unique<Error>(std::move(err))) {}  // NOLINT
  Result(const ErrorKind& kind) : err_(std::make_unique<Error>(kind)) {}  // NOLINT
  Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::unique_ptr<Error> err_;
};

using Status = Result<void>;

}  // namespace common
