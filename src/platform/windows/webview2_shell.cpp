// The desktop shell on Windows: a frameless per-monitor-DPI window hosting WebView2. The page
// comes from memory through the resource filter of its own origin; bridge messages travel as
// data both ways: the page posts text (window.chrome.webview.postMessage) and the shell posts
// web messages back. One instance runs per application id (a named mutex); a later start
// hands its arguments to the running window with WM_COPYDATA.
#include "platform/windows/webview2_shell.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/com.h"
#include "platform/windows/file_dialog.h"
#include "platform/windows/webview2.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/win_util.h"
#include "shell/embedded_ui.h"
#include "shell/shell.h"

namespace platform::windows {

int scaledForDpi(int px, unsigned dpi) { return ::MulDiv(px, static_cast<int>(dpi == 0 ? 96 : dpi), 96); }

RECT placeInWorkArea(const RECT& work, int width, int height) {
  const int areaW = work.right - work.left;
  const int areaH = work.bottom - work.top;
  const int x = areaW > width ? work.left + (areaW - width) / 2 : work.left;
  const int y = areaH > height ? work.top + (areaH - height) / 2 : work.top;
  return RECT{x, y, x + width, y + height};
}

namespace {

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool takeU32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

std::wstring appIdPart(std::string_view appID) {
  std::wstring id = widen(appID);
  for (auto& c : id) {
    if (c == L'\\' || c == L'/') c = L'_';
  }
  return id;
}

}  // namespace

std::string encodeHandOver(const std::vector<std::string>& args) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    putU32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<std::vector<std::string>> decodeHandOver(std::string_view in) {
  std::uint32_t count = 0;
  if (!takeU32(in, count) || count > 4096) return std::nullopt;
  std::vector<std::string> args;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!takeU32(in, n) || n > in.size()) return std::nullopt;
    args.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (!in.empty()) return std::nullopt;
  return args;
}

std::wstring shellWindowClass(std::string_view appID) { return L"OstrellShell:" + appIdPart(appID); }
std::wstring shellInstanceMutex(std::string_view appID) { return L"Local\\OstrellShell:" + appIdPart(appID); }

namespace {

constexpr UINT kRunQueued = WM_APP + 1;
constexpr ULONG_PTR kHandOverTag = 0x4F535452;  // "OSTR"
constexpr LRESULT kHandOverAck = 0x4F4B;

// A handler object whose Invoke calls a function.
template <class I, class... A>
class Handler final : public ComObject<I> {
 public:
  explicit Handler(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

 private:
  std::function<HRESULT(A...)> f_;
};

// A handler handed to the runtime: the runtime takes its own reference.
template <class I, class... A, class F>
Com<I> handler(F f) {
  Com<I> h;
  *h.put() = new Handler<I, A...>(std::function<HRESULT(A...)>(std::move(f)));
  return h;
}

// A string the runtime allocated.
std::string takeString(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = narrow(s);
  ::CoTaskMemFree(s);
  return out;
}

bool fromOrigin(std::string_view uri) {
  static const std::string origin = narrow(kShellOrigin) + "/";
  return uri.starts_with(origin);
}

// Files dropped on the window must not replace the page.
constexpr wchar_t kBootstrapScript[] =
    L"addEventListener('dragover', (e) => e.preventDefault());\n"
    L"addEventListener('drop', (e) => e.preventDefault());\n";

using SetDpiContextFn = BOOL(WINAPI*)(HANDLE);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

void becomeDpiAware() {
  // Per-monitor v2 (the manifest says so too; a second call then fails harmlessly).
  if (auto set = systemFunction<SetDpiContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
  }
}

unsigned monitorDpi(HMONITOR monitor) {
  if (auto get = systemFunction<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor")) {
    UINT x = 0, y = 0;
    if (SUCCEEDED(get(monitor, 0, &x, &y)) && x != 0) return x;
  }
  HDC dc = ::GetDC(nullptr);
  const int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}

unsigned windowDpi(HWND hwnd) {
  if (auto get = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow")) {
    if (const UINT dpi = get(hwnd)) return dpi;
  }
  return monitorDpi(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

std::wstring userDataFolder() {
  PWSTR base = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base))) return {};
  std::filesystem::path dir = std::filesystem::path(base) / L"ZR VPN" / L"WebView2";
  ::CoTaskMemFree(base);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec ? std::wstring() : dir.wstring();
}

// Gives the running instance a later start's arguments. Its window may not exist yet when it
// is just starting, so the search is repeated for a few seconds.
common::Status handOver(const std::wstring& windowClass, const std::vector<std::string>& args) {
  const std::string payload = encodeHandOver(args);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (HWND hwnd = ::FindWindowW(windowClass.c_str(), nullptr)) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(hwnd, &pid);
      ::AllowSetForegroundWindow(pid);
      COPYDATASTRUCT cds{kHandOverTag, static_cast<DWORD>(payload.size()), const_cast<char*>(payload.data())};
      DWORD_PTR answer = 0;
      if (::SendMessageTimeoutW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000,
                                &answer) != 0 &&
          answer == static_cast<DWORD_PTR>(kHandOverAck)) {
        return {};
      }
    }
    ::Sleep(50);
  }
  return common::Error("the running instance did not take the arguments");
}

class WebView2Shell : public shell::Window {
 public:
  WebView2Shell(shell::WindowOptions o, shell::Hooks h) : opts_(std::move(o)), hooks_(std::move(h)) {}

  void post(std::string message) override {
    onUi([this, m = std::move(message)] {
      if (!view_) return;
      if (!loaded_) {
        queued_.push_back(m);
        return;
      }
      deliver(m);
    });
  }
  // The dialog's own modal loop runs on the calling thread, with the window as its owner.
  common::Result<std::string> openFileDialog(const std::string& title, const std::string& filterLabel,
                                             const std::string& pattern) override {
    return platform::windows::openFileDialog(hwnd_, title, filterLabel, pattern);
  }
  void show() override {
    onUi([this] {
      ::ShowWindow(hwnd_, SW_SHOW);
      if (controller_) controller_->put_IsVisible(TRUE);
    });
  }
  void hide() override {
    onUi([this] {
      if (controller_) controller_->put_IsVisible(FALSE);
      ::ShowWindow(hwnd_, SW_HIDE);
    });
  }
  void unminimise() override {
    onUi([this] {
      if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
      ::ShowWindow(hwnd_, SW_SHOW);
      if (controller_) controller_->put_IsVisible(TRUE);
      ::SetForegroundWindow(hwnd_);
    });
  }
  void minimise() override {
    onUi([this] { ::ShowWindow(hwnd_, SW_MINIMIZE); });
  }
  void beginMove() override {
    // The system's own move loop, as if the caption had been grabbed.
    onUi([this] {
      ::ReleaseCapture();
      ::PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    });
  }
  void quit() override {
    onUi([this] { ::DestroyWindow(hwnd_); });
  }
  common::Status openURL(const std::string& url) override {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return common::Errorf("not a web address: {}", url);
    }
    const std::wstring w = widen(url);
    const auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return common::Errorf("cannot open {} (ShellExecute {})", url, static_cast<long long>(r));
    return {};
  }
  void snapshot(std::string path, std::function<void(common::Status)> done) override {
    onUi([this, path = std::move(path), done = std::move(done)]() mutable {
      if (!view_) return done(common::Error("no window"));
      auto stream = std::make_shared<Com<IStream>>();
      const std::wstring wpath = widen(path);
      const HRESULT hr = ::SHCreateStreamOnFileEx(wpath.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE,
                                                  FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, stream->put());
      if (FAILED(hr)) return done(common::Errorf("{}: {}", path, hresultText(hr)));
      auto h = handler<wv2::ICoreWebView2CapturePreviewCompletedHandler, HRESULT>(
          [stream, done](HRESULT result) mutable {
            stream->reset();  // closes the file
            done(SUCCEEDED(result) ? common::Status{} : common::Errorf("snapshot: {}", hresultText(result)));
            return S_OK;
          });
      const HRESULT started = view_->CapturePreview(wv2::kCapturePng, stream->get(), h.get());
      if (FAILED(started)) done(common::Errorf("snapshot: {}", hresultText(started)));
    });
  }

  common::Status run(const std::vector<std::string>& args, bool* handedOver) {
    if (handedOver) *handedOver = false;
    const std::wstring windowClass = shellWindowClass(opts_.appID);
    Handle instance(::CreateMutexW(nullptr, FALSE, shellInstanceMutex(opts_.appID).c_str()));
    if (!instance) return lastError("single instance");
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      if (auto st = handOver(windowClass, args); !st) return st;
      if (handedOver) *handedOver = true;
      return {};
    }
    // Without a runtime there is nothing to show: say so before any window appears.
    auto runtime = findWebView2Runtime();
    if (!runtime) return std::move(runtime).error();

    becomeDpiAware();
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(co)) return common::Errorf("COM: {}", hresultText(co));
    auto status = runWindow(*runtime, windowClass);
    ::CoUninitialize();
    return status;
  }

 private:
  void onUi(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (hwnd_ == nullptr) return;
    tasks_.push_back(std::move(f));
    ::PostMessageW(hwnd_, kRunQueued, 0, 0);
  }

  // One task per message, so that the calls keep their place among the window's other
  // messages (a close request posted between two calls is handled between them).
  void runTask() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      f = std::move(tasks_.front());
      tasks_.pop_front();
    }
    f();
  }

  common::Status runWindow(const WebView2Runtime& runtime, const std::wstring& windowClass) {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    background_ = ::CreateSolidBrush(RGB(opts_.red, opts_.green, opts_.blue));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WebView2Shell::windowProc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hIcon = ::LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.hbrBackground = background_;
    wc.lpszClassName = windowClass.c_str();
    if (::RegisterClassExW(&wc) == 0) return lastError("register the window class");

    // The monitor under the pointer, its DPI and work area.
    POINT cursor{};
    ::GetCursorPos(&cursor);
    HMONITOR monitor = ::MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ::GetMonitorInfoW(monitor, &mi);
    dpi_ = monitorDpi(monitor);
    const RECT place =
        placeInWorkArea(mi.rcWork, scaledForDpi(opts_.width, dpi_), scaledForDpi(opts_.height, dpi_));
    const std::wstring title = widen(opts_.title);
    HWND hwnd = ::CreateWindowExW(WS_EX_APPWINDOW, windowClass.c_str(), title.c_str(),
                                  WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, place.left, place.top,
                                  place.right - place.left, place.bottom - place.top, nullptr, nullptr, inst, this);
    if (hwnd == nullptr) {
      auto e = lastError("create the window");
      ::UnregisterClassW(windowClass.c_str(), inst);
      return e;
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
    }
    dpi_ = windowDpi(hwnd);
    ::ShowWindow(hwnd, SW_SHOW);

    auto created = handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           wv2::ICoreWebView2Environment*>(
        [this](HRESULT hr, wv2::ICoreWebView2Environment* env) { return environmentReady(hr, env); });
    if (auto st = createWebView2Environment(runtime, userDataFolder(), created.get()); !st) {
      failure_ = st.error();
      ::DestroyWindow(hwnd);
    }

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (started_ && hooks_.shutdown) hooks_.shutdown();
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
      tasks_.clear();
    }
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    env_.reset();
    ::UnregisterClassW(windowClass.c_str(), inst);
    ::DeleteObject(background_);
    if (failure_) return *failure_;
    return {};
  }

  HRESULT environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env) {
    if (FAILED(hr) || env == nullptr) return fail(common::Errorf("WebView2 environment: {}", hresultText(hr)));
    env_.attach(env);
    auto created = handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                           wv2::ICoreWebView2Controller*>(
        [this](HRESULT h, wv2::ICoreWebView2Controller* c) { return controllerReady(h, c); });
    const HRESULT started = env_->CreateCoreWebView2Controller(hwnd_, created.get());
    if (FAILED(started)) return fail(common::Errorf("WebView2 controller: {}", hresultText(started)));
    return S_OK;
  }

  HRESULT fail(common::Error e) {
    if (!failure_) failure_ = std::move(e);
    ::DestroyWindow(hwnd_);
    return S_OK;
  }

  HRESULT controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
    if (FAILED(hr) || controller == nullptr) return fail(common::Errorf("WebView2 controller: {}", hresultText(hr)));
    if (hwnd_ == nullptr || !::IsWindow(hwnd_)) return S_OK;
    controller_.attach(controller);
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
      return fail(common::Error("WebView2 controller has no web view"));
    }
    Com<wv2::ICoreWebView2Controller2> c2;
    if (c2.queryFrom<wv2::ICoreWebView2Controller2>(controller_.get())) {
      c2->put_DefaultBackgroundColor(wv2::Color{opts_.alpha, opts_.red, opts_.green, opts_.blue});
    }
    resize();
    controller_->put_ZoomFactor(opts_.zoom);

    Com<wv2::ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsWebMessageEnabled(TRUE);
      Com<wv2::ICoreWebView2Settings5> s5;
      if (s5.queryFrom<wv2::ICoreWebView2Settings5>(settings.get())) s5->put_IsPinchZoomEnabled(FALSE);
    }

    wv2::EventToken token{};
    auto onMessage = handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                             wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* a) { return pageMessage(a); });
    view_->add_WebMessageReceived(onMessage.get(), &token);
    auto onStarting = handler<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                              wv2::ICoreWebView2NavigationStartingEventArgs*>(
        [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* a) {
          // The window shows the product's page and nothing else; links go to the browser.
          LPWSTR uri = nullptr;
          if (a && SUCCEEDED(a->get_Uri(&uri)) && !fromOrigin(takeString(uri))) a->put_Cancel(TRUE);
          return S_OK;
        });
    view_->add_NavigationStarting(onStarting.get(), &token);
    auto onCompleted = handler<wv2::ICoreWebView2NavigationCompletedEventHandler, wv2::ICoreWebView2*,
                               wv2::ICoreWebView2NavigationCompletedEventArgs*>(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* a) {
          BOOL ok = FALSE;
          if (a) a->get_IsSuccess(&ok);
          loaded_ = ok != FALSE;
          if (loaded_) {
            for (auto& m : std::exchange(queued_, {})) deliver(m);
          }
          return S_OK;
        });
    view_->add_NavigationCompleted(onCompleted.get(), &token);

    const std::wstring filter = std::wstring(kShellOrigin) + L"/*";
    view_->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceContextAll);
    auto onResource = handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
                              wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* a) { return serve(a); });
    view_->add_WebResourceRequested(onResource.get(), &token);
    view_->AddScriptToExecuteOnDocumentCreated(kBootstrapScript, nullptr);

    const std::wstring start = std::wstring(kShellOrigin) + L"/index.html";
    view_->Navigate(start.c_str());
    started_ = true;
    if (hooks_.startup) hooks_.startup(*this);
    // Starts handed over while the window was still being made.
    for (auto& a : std::exchange(early_, {})) {
      if (hooks_.secondInstance) hooks_.secondInstance(std::move(a));
    }
    return S_OK;
  }

  HRESULT pageMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (args == nullptr) return S_OK;
    // Only the product's own page speaks to the application.
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source)) || !fromOrigin(takeString(source))) return S_OK;
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return S_OK;
    std::string message = takeString(text);
    if (hooks_.message) hooks_.message(std::move(message));
    return S_OK;
  }

  void deliver(const std::string& message) {
    const std::wstring w = widen(message);
    // Bridge messages are JSON texts; anything else still arrives, as a string.
    if (FAILED(view_->PostWebMessageAsJson(w.c_str()))) view_->PostWebMessageAsString(w.c_str());
  }

  HRESULT serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (args == nullptr || !env_) return S_OK;
    Com<wv2::ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR rawUri = nullptr;
    if (FAILED(request->get_Uri(&rawUri))) return S_OK;
    const std::string uri = takeString(rawUri);
    if (!fromOrigin(uri)) return S_OK;
    const std::string path = uri.substr(narrow(kShellOrigin).size());
    const shell::UiFile* file = shell::findUiFile(path);
    Com<IStream> body;
    std::wstring headers;
    int status = 200;
    const wchar_t* reason = L"OK";
    if (file != nullptr) {
      // The bytes live in the executable; the stream holds its own copy.
      *body.put() = ::SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size()));
      headers = L"Content-Type: " + widen(file->contentType) + L"\r\nCache-Control: no-store";
    } else {
      status = 404;
      reason = L"Not Found";
      static constexpr char kMissing[] = "not found";
      *body.put() = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(kMissing), sizeof(kMissing) - 1);
      headers = L"Content-Type: text/plain; charset=utf-8";
    }
    Com<wv2::ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(env_->CreateWebResourceResponse(body.get(), status, reason, headers.c_str(), response.put())) &&
        response) {
      args->put_Response(response.get());
    }
    return S_OK;
  }

  void resize() {
    if (!controller_) return;
    RECT rc{};
    ::GetClientRect(hwnd_, &rc);
    controller_->put_Bounds(rc);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kRunQueued:
        runTask();
        return 0;
      case WM_SIZE:
        resize();
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && controller_) controller_->MoveFocus(0);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        const LONG w = scaledForDpi(opts_.width, dpi_), h = scaledForDpi(opts_.height, dpi_);
        mm->ptMinTrackSize = POINT{w, h};
        mm->ptMaxTrackSize = POINT{w, h};
        return 0;
      }
      case WM_DPICHANGED: {
        dpi_ = HIWORD(wp);
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, scaledForDpi(opts_.width, dpi_),
                       scaledForDpi(opts_.height, dpi_), SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_COPYDATA: {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (cds == nullptr || cds->dwData != kHandOverTag) return FALSE;
        auto args = decodeHandOver(std::string_view(static_cast<const char*>(cds->lpData), cds->cbData));
        if (!args) return FALSE;
        // The sender waits for the answer: the hook runs after it.
        onUi([this, a = std::move(*args)]() mutable {
          if (!started_) {
            early_.push_back(std::move(a));
          } else if (hooks_.secondInstance) {
            hooks_.secondInstance(std::move(a));
          }
        });
        return kHandOverAck;
      }
      case WM_CLOSE:
        if (hooks_.beforeClose && hooks_.beforeClose()) return 0;
        ::DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd_, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      auto* self = static_cast<WebView2Shell*>(cs->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  shell::WindowOptions opts_;
  shell::Hooks hooks_;
  std::mutex mu_;  // hwnd_ as other threads see it, and tasks_
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> tasks_;
  HBRUSH background_ = nullptr;
  unsigned dpi_ = 96;
  Com<wv2::ICoreWebView2Environment> env_;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
  bool loaded_ = false;
  bool started_ = false;
  std::vector<std::string> queued_;
  std::vector<std::vector<std::string>> early_;
  std::optional<common::Error> failure_;
};

}  // namespace
}  // namespace platform::windows

namespace shell {

common::Status run(const WindowOptions& options, Hooks hooks, const std::vector<std::string>& args,
                   bool* handedOver) {
  platform::windows::WebView2Shell s(options, std::move(hooks));
  return s.run(args, handedOver);
}

}  // namespace shell
