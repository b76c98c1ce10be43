// src/platform/windows/proxy_settings.cpp
#include "platform/windows/proxy_settings.h"

#include <wininet.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/windows/win_util.h"

namespace platform::windows {
namespace {

constexpr REGSAM kKeyRights = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

class RegistryStore : public sysproxy::SettingsStore {
 public:
  explicit RegistryStore(Key key) : key_(std::move(key)) {}

  common::Result<std::optional<sysproxy::Value>> get(std::string_view name) override {
    using V = std::optional<sysproxy::Value>;
    auto where = open(name, false);
    if (!where) return std::move(where).error();
    if (!where->key) return V();  // a missing subkey holds no values
    const std::wstring value = widen(where->value);
    std::vector<BYTE> buf(256);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buf.size());
    LSTATUS r = ::RegQueryValueExW(where->key, value.c_str(), nullptr, &type, buf.data(), &size);
    if (r == ERROR_MORE_DATA) {
      buf.resize(size);
      r = ::RegQueryValueExW(where->key, value.c_str(), nullptr, &type, buf.data(), &size);
    }
    if (r == ERROR_FILE_NOT_FOUND) return V();
    if (r != ERROR_SUCCESS) return regError("RegQueryValueEx", r);
    sysproxy::Value v;
    v.Type = type;
    v.Data.assign(reinterpret_cast<const char*>(buf.data()), size);
    return V(std::move(v));
  }

  common::Status set(std::string_view name, const sysproxy::Value& v) override {
    auto where = open(name, true);
    if (!where) return std::move(where).error();
    const std::wstring value = widen(where->value);
    const auto* data = v.Data.empty() ? nullptr : reinterpret_cast<const BYTE*>(v.Data.data());
    const LSTATUS r = ::RegSetValueExW(where->key, value.c_str(), 0, v.Type, data, static_cast<DWORD>(v.Data.size()));
    if (r != ERROR_SUCCESS) return regError("RegSetValueEx", r);
    return {};
  }

  common::Status del(std::string_view name) override {
    auto where = open(name, false);
    if (!where) return std::move(where).error();
    if (!where->key) return {};
    const LSTATUS r = ::RegDeleteValueW(where->key, widen(where->value).c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return regError("RegDeleteValue", r);
    return {};
  }

  common::Status notify() override {
    for (DWORD option : {DWORD{INTERNET_OPTION_SETTINGS_CHANGED}, DWORD{INTERNET_OPTION_REFRESH}}) {
      if (!::InternetSetOptionW(nullptr, option, nullptr, 0)) {
        return common::Errorf("sysproxy: InternetSetOption({}): {}", option, winErrorText(::GetLastError()));
      }
    }
    return {};
  }

 private:
  struct Where {
    HKEY key = nullptr;  // null: the subkey does not exist
    std::string value;
  };
  // The key that holds name: the main key, or the subkey before the last backslash
  // (created when writing).
  common::Result<Where> open(std::string_view name, bool create) {
    const auto slash = name.rfind('\\');
    if (slash == std::string_view::npos) return Where{key_.get(), std::string(name)};
    const std::wstring path = widen(name.substr(0, slash));
    Key sub;
    LSTATUS r = create ? ::RegCreateKeyExW(key_.get(), path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                           nullptr, sub.out(), nullptr)
                       : ::RegOpenKeyExW(key_.get(), path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, sub.out());
    if (!create && r == ERROR_FILE_NOT_FOUND) return Where{nullptr, std::string(name.substr(slash + 1))};
    if (r != ERROR_SUCCESS) return regError(create ? "RegCreateKeyEx" : "RegOpenKeyEx", r);
    subkeys_.push_back(std::move(sub));
    return Where{subkeys_.back().get(), std::string(name.substr(slash + 1))};
  }

  Key key_;
  std::vector<Key> subkeys_;  // closed with the store
};

}  // namespace

sysproxy::StoreOpener registryProxyStore(std::wstring keyPath) {
  return [keyPath]() -> common::Result<std::unique_ptr<sysproxy::SettingsStore>> {
    Key key;
    const LSTATUS r =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, kKeyRights, nullptr, key.out(), nullptr);
    if (r != ERROR_SUCCESS) {
      return common::Errorf("sysproxy: open HKCU\\{}: {}", narrow(keyPath), winErrorText(static_cast<DWORD>(r)));
    }
    return std::unique_ptr<sysproxy::SettingsStore>(std::make_unique<RegistryStore>(std::move(key)));
  };
}

std::filesystem::path currentExecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

app::Ports::LogonEntry runOnceLogonEntry(std::filesystem::path exe) {
  app::Ports::LogonEntry e;
  e.arm = [exe]() -> common::Status {
    if (exe.empty()) return common::Error("the running executable is unknown");
    std::error_code ec;
    auto abs = std::filesystem::absolute(exe, ec);
    const std::wstring cmd = L"\"" + (ec ? exe : abs).wstring() + L"\" --restore-system-proxy";
    Key key;
    LSTATUS r = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (r != ERROR_SUCCESS) return regError("open RunOnce", r);
    r = ::RegSetValueExW(key.get(), kRunOnceValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                         static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) return regError("set RunOnce OstrellProxyRestore", r);
    return {};
  };
  e.disarm = []() -> common::Status {
    Key key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return {};
    const LSTATUS r = ::RegDeleteValueW(key.get(), kRunOnceValue);
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return regError("delete RunOnce OstrellProxyRestore", r);
    return {};
  };
  return e;
}

// ---- the session-end window ----

struct SessionEndWindow::State {
  std::function<void()> onSessionEnd;
  std::atomic<bool> running{false};
  HWND hwnd = nullptr;
  std::thread thread;
};

namespace {

constexpr const wchar_t* kWindowClass = L"OstrellSessionEnd";

LRESULT CALLBACK sessionEndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<SessionEndWindow::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      if (wp != 0 && s && s->onSessionEnd) s->onSessionEnd();
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

common::Result<std::unique_ptr<SessionEndWindow>> SessionEndWindow::start(std::function<void()> onSessionEnd) {
  auto s = std::make_shared<State>();
  s->onSessionEnd = std::move(onSessionEnd);
  std::promise<common::Status> ready;
  auto started = ready.get_future();
  s->thread = std::thread([s, &ready] {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&sessionEndProc), &module)) {
      ready.set_value(common::Error(common::Errorf("GetModuleHandleEx: {}", winErrorText(::GetLastError()))));
      return;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = sessionEndProc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ready.set_value(common::Errorf("RegisterClassExW: {}", winErrorText(::GetLastError())));
      return;
    }
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  module, nullptr);
    if (hwnd == nullptr) {
      ready.set_value(common::Errorf("CreateWindowExW: {}", winErrorText(::GetLastError())));
      return;
    }
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s.get()));
    s->hwnd = hwnd;
    s->running = true;
    ready.set_value(common::Status{});
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    s->running = false;
  });
  if (auto st = started.get(); !st) {
    s->thread.join();
    return std::move(st).error();
  }
  return std::unique_ptr<SessionEndWindow>(new SessionEndWindow(s));
}

SessionEndWindow::~SessionEndWindow() {
  if (s_->hwnd) ::PostMessageW(s_->hwnd, WM_CLOSE, 0, 0);
  if (s_->thread.joinable()) s_->thread.join();
}

bool SessionEndWindow::running() const { return s_->running; }

}  // namespace platform::windows
