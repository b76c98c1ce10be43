// src/platform/windows/desktop_integration.cpp
#include "platform/windows/desktop_integration.h"

#include "app/diagnostics.h"
#include "common/text.h"
#include "platform/windows/win_util.h"

namespace platform::windows {

namespace {

common::Status setString(HKEY key, const wchar_t* name, const std::wstring& data, std::string_view what) {
  const LSTATUS r = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (r != ERROR_SUCCESS) return regError(what, r);
  return {};
}

common::Result<Key> createKey(HKEY parent, const wchar_t* path, std::string_view what) {
  Key key;
  const LSTATUS r = ::RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr,
                                      key.out(), nullptr);
  if (r != ERROR_SUCCESS) return regError(what, r);
  return key;
}

// One argument as CommandLineToArgvW reads it back: quoted when needed, backslashes before a
// quote doubled.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::filesystem::path absoluteExe(const std::filesystem::path& exe) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(exe, ec);
  return ec ? exe : abs;
}

}  // namespace

common::Result<std::shared_ptr<void>> markAppRunning(const wchar_t* name) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name);
  if (h == nullptr) return lastError("CreateMutex");
  return std::shared_ptr<void>(h, [](void* p) { ::CloseHandle(static_cast<HANDLE>(p)); });
}

common::Result<bool> appRunningElsewhere(const wchar_t* name) {
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, name);
  if (h != nullptr) {
    ::CloseHandle(h);
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return false;
  if (err == ERROR_ACCESS_DENIED) return true;  // exists, but not ours to open
  return winError("OpenMutex", err);
}

common::Status registerURLScheme(const std::filesystem::path& exe) {
  if (exe.empty()) return common::Error("the running executable is unknown");
  const std::wstring path = exe.wstring();
  auto root = createKey(HKEY_CURRENT_USER, kSchemeKey, "open Software\\Classes\\zr");
  if (!root) return std::move(root).error();
  if (auto st = setString(root->get(), nullptr, L"URL:zr Protocol", "set zr default value"); !st) return st;
  if (auto st = setString(root->get(), L"URL Protocol", L"", "set zr URL Protocol"); !st) return st;
  auto icon = createKey(root->get(), L"DefaultIcon", "create zr DefaultIcon");
  if (!icon) return std::move(icon).error();
  (void)setString(icon->get(), nullptr, path + L",0", "set zr DefaultIcon");
  auto command = createKey(root->get(), L"shell\\open\\command", "create zr shell\\open\\command");
  if (!command) return std::move(command).error();
  return setString(command->get(), nullptr, L"\"" + path + L"\" \"%1\"", "set zr open command");
}

common::Status runHidden(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line;
  appendArgument(line, program);
  for (const auto& a : args) appendArgument(line, a);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const std::string name = narrow(std::filesystem::path(program).stem().wstring());
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return lastError(name);
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return lastError(name);
  if (code != 0) return common::Errorf("{}: exit status {}", name, code);
  return {};
}

// From System32 by its full path: a bare name is looked for next to our executable first.
common::Status runSchtasks(const std::vector<std::wstring>& args) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return lastError("GetSystemDirectory");
  return runHidden(std::wstring(dir, n) + L"\\schtasks.exe", args);
}

Autostart::Autostart(std::filesystem::path exe, SchtasksRunner schtasks)
    : exe_(std::move(exe)), schtasks_(std::move(schtasks)) {}

common::Result<std::wstring> Autostart::command() const {
  if (exe_.empty()) return common::Error("the running executable is unknown");
  return L"\"" + absoluteExe(exe_).wstring() + L"\" --startup";
}

bool Autostart::taskExists() const {
  return schtasks_ && schtasks_({L"/query", L"/tn", kLegacyAutostartTask}).ok();
}

bool Autostart::enabled() const {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS) {
    std::vector<wchar_t> buf(1024);
    DWORD type = 0, size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LSTATUS r = ::RegQueryValueExW(key.get(), kRunValue, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (r == ERROR_MORE_DATA) {
      buf.resize(size / sizeof(wchar_t) + 1);
      size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      r = ::RegQueryValueExW(key.get(), kRunValue, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    }
    if (r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      const std::wstring data(buf.data(), wcsnlen(buf.data(), size / sizeof(wchar_t)));
      if (!common::trimSpace(narrow(data)).empty()) return true;
    }
  }
  return taskExists();
}

common::Status Autostart::set(bool on) const {
  if (!on) {
    (void)removeLegacyRunEntry();
    if (schtasks_) (void)schtasks_({L"/delete", L"/tn", kLegacyAutostartTask, L"/f"});
    return {};
  }
  auto cmd = command();
  if (!cmd) return std::move(cmd).error();
  auto key = createKey(HKEY_CURRENT_USER, kRunKey, "open Run");
  if (!key) return std::move(key).error();
  return setString(key->get(), kRunValue, *cmd, "set Run Ostrell");
}

void Autostart::migrate() const {
  if (!enabled()) return;
  if (auto st = set(true); !st) {
    app::appendLocalDiagnostic("autostart migration to Run key failed: {}", st.error().message());
    return;
  }
  if (!taskExists()) return;
  if (auto st = schtasks_({L"/delete", L"/tn", kLegacyAutostartTask, L"/f"}); !st) {
    app::appendLocalDiagnostic("autostart: legacy scheduled task kept (needs elevation to delete): {}",
                               st.error().message());
    return;
  }
  app::appendLocalDiagnostic("autostart migrated from scheduled task to Run key");
}

common::Status Autostart::removeLegacyRunEntry() const {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return {};
  const LSTATUS r = ::RegDeleteValueW(key.get(), kRunValue);
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return regError("delete Run Ostrell", r);
  return {};
}

}  // namespace platform::windows
