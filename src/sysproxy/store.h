// src/sysproxy/store.h
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "sysproxy/backup.h"

namespace sysproxy {

// Registry value types as the settings store speaks them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// The per-user proxy settings as named, typed values (the registry's Internet Settings key
// on Windows; the desktop's proxy settings mapped onto the same names elsewhere). A name
// with a backslash addresses a value in the subkey before the last backslash.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // nullopt when the value does not exist.
  virtual common::Result<std::optional<Value>> get(std::string_view name) = 0;
  virtual common::Status set(std::string_view name, const Value& v) = 0;
  // Deleting a value that does not exist succeeds.
  virtual common::Status del(std::string_view name) = 0;
  // Tells running programs that the settings changed.
  virtual common::Status notify() = 0;
};

// Opens the store for one operation; it is closed when the pointer goes.
using StoreOpener = std::function<common::Result<std::unique_ptr<SettingsStore>>()>;

// No store on this platform or desktop: the application treats it as nothing to do.
inline const common::ErrorKind ErrUnsupported{"sysproxy: system proxy settings are supported on Windows only"};

}  // namespace sysproxy
