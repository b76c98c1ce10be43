// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, which cannot run under
// Wine. It exports the same entry point, answers through the same interfaces (the declarations
// in src/platform/windows/webview2.h), records what the host asks for and plays the page: it
// loads the document through the host's resource filter, posts web messages and receives the
// host's. Completions and events are delivered later through the thread's message loop, as the
// runtime does.
#include "platform/windows/com.h"
#include "platform/windows/webview2.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_runtime.h"

namespace {

// Plays the browser side of a WebView2 host: it hands out COM objects that log most of what the
// host asks, and feeds the host page loads, web messages and resource requests. The exported
// create call leads by queued jobs to an environment, then to a controller and its view. A
// navigation asks the starting handlers, fetches the document through the filters, then marks the
// page loaded and tells the completed handlers. The test exports act on the latest view and share
// the globals below, so a controller must have been created before they can reach a page.
// Completions run from the message loop, so the host must pump messages to see them.
std::mutex g_mu;
// Guarded by g_mu, because the log may be read on one thread while another appends. The other
// globals take no lock and rely on being used from the host's UI thread.
std::string g_log;
HWND g_parent = nullptr;
// Read when a queued creation job runs, not when the host makes the call, so the value at that
// later moment decides the outcome.
std::string g_failAt;
// The callback and its context belong together: the context is passed back untouched, which lets a
// plain function pointer reach a test object.
FakePostCallback g_onPost = nullptr;
void* g_onPostContext = nullptr;
FakeLoadedCallback g_onLoaded = nullptr;
void* g_onLoadedContext = nullptr;

std::string utf8(const wchar_t* w) {
  if (w == nullptr) return "(null)";
  // The length of -1 makes the count include the terminating NUL, hence n - 1 for the string. Four
  // Cyrillic letters give n = 9 and a string of 8 bytes; the second call then writes its NUL over
  // the string's own terminator. A failed conversion gives an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void record(const std::string& line) {
  // Held only for the append, so callbacks that run after a record() can read the log without
  // deadlock.
  std::lock_guard lock(g_mu);
  g_log += line;
  g_log += '\n';
}

LPWSTR coString(const std::wstring& s) {
  // COM strings handed to a caller come from the task allocator, as the caller frees them with
  // CoTaskMemFree. The extra element holds the NUL: "GET" takes 4 × 2 = 8 bytes.
  auto* p = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// A whole program under test has no test code inside it: FAKE_WEBVIEW2_PAGE names a folder
// whose page.txt scripts the page ("<text the host must have posted>\t<message>" a line; an
// empty first part posts at load) and whose posts.txt gets every message the host posts.
struct ScriptedPage {
  std::wstring dir;
  // Pairs of awaited text and message, in file order; scripted() takes them from the front.
  std::vector<std::pair<std::string, std::wstring>> steps;
  // Everything posted since the view was made, one line each. It is never trimmed, so an awaited
  // text also matches if it came before its step reached the front.
  std::string seen;
};
std::unique_ptr<ScriptedPage> loadScriptedPage() {
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"FAKE_WEBVIEW2_PAGE", buf, 1024);
  // Zero means the variable is unset or empty. A path too long for the buffer returns the size
  // needed, 1024 or more, and leaves the buffer unusable. Either way there is no scripted page.
  if (n == 0 || n >= 1024) return nullptr;
  auto page = std::make_unique<ScriptedPage>();
  page->dir = buf;
  // Binary mode keeps the bytes as they are, so a carriage return before a newline would become
  // part of the message. page.txt needs bare newlines.
  FILE* f = _wfopen((page->dir + L"\\page.txt").c_str(), L"rb");
  if (!f) return nullptr;
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, got);
  std::fclose(f);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then lands one past the end and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t tab = line.find('\t');
    // Lines without a tab are skipped, which covers blank lines. Only the first tab separates, so
    // further tabs stay in the message.
    if (tab == std::string::npos) continue;
    const std::string msg = line.substr(tab + 1);
    // The explicit length means no NUL is counted, so the wide string has exactly the converted
    // size. An empty message converts to an empty string.
    std::wstring wide(::MultiByteToWideChar(CP_UTF8, 0, msg.data(), static_cast<int>(msg.size()), nullptr, 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, msg.data(), static_cast<int>(msg.size()), wide.data(), static_cast<int>(wide.size()));
    page->steps.emplace_back(line.substr(0, tab), std::move(wide));
  }
  return page;
}

// Runs f later on this thread, from its message loop.
void later(std::function<void()> f) {
  // Created on the first call and owned by the thread that made it. All later jobs run on that
  // thread, so the first call must come from the one that pumps messages.
  static HWND sink = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_APP + 7) {
        // Takes back the function allocated when the message was posted, so it is freed once it
        // has run. Jobs run in posting order, and one queued from inside a job waits for a further
        // turn of the loop.
        std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(l));
        (*job)();
        return 0;
      }
      return ::DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FakeWebView2Sink";
    ::RegisterClassW(&wc);
    // A message-only window is never shown and gets no broadcasts; it exists just to receive the
    // posted jobs.
    return ::CreateWindowExW(0, L"FakeWebView2Sink", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  ::PostMessageW(sink, WM_APP + 7, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(f))));
}

template <class Most, class... Ancestors>
using Object = platform::windows::ComObject<Most, Ancestors...>;

// Fills an interface slot the host is not expected to call. The slot must exist for the class to
// be concrete and the vtable order to hold; it neither logs nor writes its out parameters.
#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

template <class T>
void addRefTo(std::vector<T*>& list, T* h, wv2::EventToken* token) {
  // The list holds its own reference, so a handler outlives the host's release of it.
  h->AddRef();
  list.push_back(h);
  // Tokens count from 1: the first handler gets 1, the second 2. The matching remove methods
  // answer E_NOTIMPL, so a handler stays registered.
  if (token) token->value = static_cast<std::int64_t>(list.size());
}

class Settings final : public Object<wv2::ICoreWebView2Settings5, wv2::ICoreWebView2Settings4,
                                     wv2::ICoreWebView2Settings3, wv2::ICoreWebView2Settings2,
                                     wv2::ICoreWebView2Settings> {
 public:
// Makes one getter and setter pair. The setter only logs, so put_IsZoomControlEnabled(FALSE) adds
// "setting IsZoomControlEnabled 0", while the getter answers TRUE whatever was put.
#define FLAG(Name)                                                                 \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override {                          \
    if (v) *v = TRUE;                                                              \
    return S_OK;                                                                   \
  }                                                                                \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {                           \
    record(std::string("setting " #Name " ") + (v ? "1" : "0"));                   \
    return S_OK;                                                                   \
  }
  FLAG(IsScriptEnabled)
  FLAG(IsWebMessageEnabled)
  FLAG(AreDefaultScriptDialogsEnabled)
  FLAG(IsStatusBarEnabled)
  FLAG(AreDevToolsEnabled)
  FLAG(AreDefaultContextMenusEnabled)
  FLAG(AreHostObjectsAllowed)
  FLAG(IsZoomControlEnabled)
  FLAG(IsBuiltInErrorPageEnabled)
  FLAG(AreBrowserAcceleratorKeysEnabled)
  FLAG(IsPasswordAutosaveEnabled)
  FLAG(IsGeneralAutofillEnabled)
  FLAG(IsPinchZoomEnabled)
#undef FLAG
  NOT_USED(get_UserAgent, LPWSTR*)
  NOT_USED(put_UserAgent, LPCWSTR)
};

// Holds its own copies of source and text, and each getter allocates a new string for the caller.
// A handler may therefore keep the results after the event has ended.
class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = coString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = coString(L"\"" + text_ + L"\"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = coString(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

// Keeps what the host answered to one request. It owns a reference on the content stream, which
// may be null for a response without a body.
class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {
    if (content_) content_->AddRef();
  }
  ~Response() override {
    if (content_) content_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = content_;
    // The caller gets its own reference, but to the same stream, so the read position is shared
    // between all who hold it.
    if (content_) content_->AddRef();
    return S_OK;
  }
  NOT_USED(put_Content, IStream*)
  NOT_USED(get_Headers, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status_;
    return S_OK;
  }
  NOT_USED(put_StatusCode, int)
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    *out = coString(reason_);
    return S_OK;
  }
  NOT_USED(put_ReasonPhrase, LPCWSTR)
  const std::wstring& headers() const { return headers_; }

 private:
  IStream* content_;
  int status_;
  std::wstring reason_, headers_;
};

// The resource request as the host's handler sees it: the method is GET for every request, and
// body and headers are not offered.
class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = coString(uri_);
    return S_OK;
  }
  NOT_USED(put_Uri, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    *out = coString(L"GET");
    return S_OK;
  }
  NOT_USED(put_Method, LPCWSTR)
  NOT_USED(get_Content, IStream**)
  NOT_USED(put_Content, IStream*)
  NOT_USED(get_Headers, IUnknown**)

 private:
  std::wstring uri_;
};

// Links one request with the host's answer. Every handler of an event gets the same object, and
// response() stays null until one of them puts an answer.
class ResourceArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    // Drops the reference that creation gave; a handler that asked for the request holds its own.
    request_->Release();
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** out) override {
    *out = response_;
    if (response_) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    // The new reference is taken before the old one goes, so putting the same response twice
    // cannot destroy it in between. A null clears the answer.
    if (r) r->AddRef();
    if (response_) response_->Release();
    response_ = r;
    return S_OK;
  }
  NOT_USED(GetDeferral, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_ResourceContext(wv2::WebResourceContext* out) override {
    *out = wv2::kResourceContextAll;
    return S_OK;
  }
  wv2::ICoreWebView2WebResourceResponse* response() const { return response_; }

 private:
  Request* request_;
  wv2::ICoreWebView2WebResourceResponse* response_ = nullptr;
};

// All handlers of one navigation share this object, so the last put_Cancel decides.
class StartingArgs final : public Object<wv2::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit StartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = coString(uri_);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

// The error status is the same whether or not the load succeeded; IsSuccess is the value that
// tells them apart.
class CompletedArgs final : public Object<wv2::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit CompletedArgs(bool ok) : ok_(ok) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = ok_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(wv2::WebErrorStatus* out) override {
    *out = wv2::kWebErrorUnknown;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)

 private:
  bool ok_;
};

// The view stores an environment pointer and the environment creates views, so one of the two must
// be declared ahead.
class Environment;

// The page side and the host's view of it in one object. Host calls register handlers, filters and
// messages; pagePost, fetch and starting raise the matching events, both for navigate() and for
// the test exports.
class WebView final : public Object<wv2::ICoreWebView2> {
 public:
  explicit WebView(Environment* env) : env_(env) {}
  ~WebView() override { settings_->Release(); }

  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = coString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record("navigate " + utf8(uri));
    // The address is copied because the caller's string need not live until the job runs. The host
    // gets S_OK before any navigation event is raised.
    later([this, u = std::wstring(uri)] { navigate(u); });
    return S_OK;
  }
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                   wv2::EventToken* t) override {
    addRefTo(starting_, h, t);
    return S_OK;
  }
  NOT_USED(remove_NavigationStarting, wv2::EventToken)
  NOT_USED(add_ContentLoading, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_ContentLoading, wv2::EventToken)
  NOT_USED(add_SourceChanged, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_SourceChanged, wv2::EventToken)
  NOT_USED(add_HistoryChanged, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_HistoryChanged, wv2::EventToken)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv2::ICoreWebView2NavigationCompletedEventHandler* h,
                                                    wv2::EventToken* t) override {
    addRefTo(completed_, h, t);
    return S_OK;
  }
  NOT_USED(remove_NavigationCompleted, wv2::EventToken)
  NOT_USED(add_FrameNavigationStarting, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_FrameNavigationStarting, wv2::EventToken)
  NOT_USED(add_FrameNavigationCompleted, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_FrameNavigationCompleted, wv2::EventToken)
  NOT_USED(add_ScriptDialogOpening, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_ScriptDialogOpening, wv2::EventToken)
  NOT_USED(add_PermissionRequested, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_PermissionRequested, wv2::EventToken)
  NOT_USED(add_ProcessFailed, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_ProcessFailed, wv2::EventToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    std::string text = utf8(script);
    for (auto& c : text) {
      // The log is read line by line, so a script of several lines must be flattened to stay one
      // entry.
      if (c == '\n') c = ' ';
    }
    record("script " + text);
    if (h) {
      // The reference keeps the handler alive until the queued job has called it, even if the host
      // lets go at once.
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"1");
        h->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  NOT_USED(ExecuteScript, LPCWSTR, IUnknown*)
  HRESULT STDMETHODCALLTYPE CapturePreview(wv2::CapturePreviewImageFormat format, IStream* stream,
                                           wv2::ICoreWebView2CapturePreviewCompletedHandler* h) override {
    record("capture " + std::to_string(static_cast<int>(format)));
    // 17 bytes without the NUL, which sizeof counts and the write below leaves out.
    static constexpr char kPicture[] = "\x89PNG fake picture";
    ULONG written = 0;
    // The bytes are written during the call; only the completion is delayed. A null stream is
    // reported to the handler as E_POINTER, while the call itself still returns S_OK.
    const HRESULT hr = stream ? stream->Write(kPicture, sizeof(kPicture) - 1, &written) : E_POINTER;
    if (h) {
      h->AddRef();
      later([h, hr] {
        h->Invoke(hr);
        h->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // The runtime refuses text that is not JSON; an object or array is all the host sends.
    if (json == nullptr || (json[0] != L'{' && json[0] != L'[' && json[0] != L'"')) return E_INVALIDARG;
    // A message posted before a page has loaded reaches no page.
    if (!loaded_) {
      // The host gets S_OK all the same, so only this log line shows that the message reached
      // nobody.
      record("post json lost " + utf8(json));
      return S_OK;
    }
    record("post json " + utf8(json));
    // Runs inside the host's own post call. A callback that makes the host post again re-enters
    // this method before the scripted page has seen the first message.
    if (g_onPost) g_onPost(json, 1, g_onPostContext);
    scripted(json);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (!loaded_) {
      record("post string lost " + utf8(text));
      return S_OK;
    }
    record("post string " + utf8(text));
    if (g_onPost) g_onPost(text, 0, g_onPostContext);
    scripted(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv2::EventToken* t) override {
    addRefTo(messages_, h, t);
    return S_OK;
  }
  NOT_USED(remove_WebMessageReceived, wv2::EventToken)
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  NOT_USED(Stop)
  NOT_USED(add_NewWindowRequested, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_NewWindowRequested, wv2::EventToken)
  NOT_USED(add_DocumentTitleChanged, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_DocumentTitleChanged, wv2::EventToken)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_USED(OpenDevToolsWindow)
  NOT_USED(add_ContainsFullScreenElementChanged, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_ContainsFullScreenElementChanged, wv2::EventToken)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     wv2::EventToken* t) override {
    addRefTo(resources_, h, t);
    return S_OK;
  }
  NOT_USED(remove_WebResourceRequested, wv2::EventToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext context) override {
    record("filter " + utf8(uri) + " " + std::to_string(static_cast<int>(context)));
    filters_.emplace_back(uri);
    return S_OK;
  }
  NOT_USED(RemoveWebResourceRequestedFilter, LPCWSTR, wv2::WebResourceContext)
  NOT_USED(add_WindowCloseRequested, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_WindowCloseRequested, wv2::EventToken)

  int pagePost(const wchar_t* source, const wchar_t* text) {
    int n = 0;
    // Loops over a copy, since a handler may register another one and reallocate the list.
    // Handlers added that way first see the next message.
    for (auto* h : std::vector(messages_)) {
      // A null source stands for the page's current address. Each handler gets its own args
      // object, released after the call, so a handler must take a reference to keep it.
      auto* args = new MessageArgs(source ? source : source_, text);
      h->Invoke(this, args);
      args->Release();
      ++n;
    }
    return n;
  }

  // A request for uri through the host's filter and handlers; the response is left in args.
  int fetch(const std::wstring& uri, ResourceArgs** out) {
    bool matched = false;
    for (const auto& f : filters_) {
      const bool wildcard = !f.empty() && f.back() == L'*';
      const std::wstring stem = wildcard ? f.substr(0, f.size() - 1) : f;
      if (wildcard ? uri.starts_with(stem) : uri == stem) matched = true;
    }
    // Leaves *out untouched, so callers start it as null and release only what they got.
    if (!matched) return -1;
    auto* args = new ResourceArgs(uri);
    // Every handler is asked, even after one has answered; the last put_Response stands. From here
    // on the caller owns args, for a result of 0 as well as 1.
    for (auto* h : std::vector(resources_)) h->Invoke(this, args);
    *out = args;
    return args->response() ? 1 : 0;
  }

  // True if a NavigationStarting handler cancelled it.
  bool starting(const std::wstring& uri) {
    auto* args = new StartingArgs(uri);
    for (auto* h : std::vector(starting_)) h->Invoke(this, args);
    // Read before the release, which may destroy the object.
    const bool cancelled = args->cancelled();
    args->Release();
    return cancelled;
  }

 private:
  // The scripted page: what the host posted goes to posts.txt, and the steps it waited for run.
  void scripted(const wchar_t* posted) {
    if (!script_) return;
    // Null means the page has just loaded: nothing is logged to the file, and only the steps are
    // looked at.
    if (posted) {
      const std::string line = utf8(posted) + "\n";
      // Opened to append and closed after each message, so the file is complete up to the last
      // post if the program ends abruptly.
      if (FILE* f = _wfopen((script_->dir + L"\\posts.txt").c_str(), L"ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
      }
      script_->seen += line;
    }
    // Only the front step is tested, so order holds. With steps "" → A and "ready" → B, the load
    // sends A, and B waits until some post contains "ready". One post can release several steps in
    // a row.
    while (!script_->steps.empty() &&
           (script_->steps.front().first.empty() || script_->seen.find(script_->steps.front().first) != std::string::npos)) {
      std::wstring msg = std::move(script_->steps.front().second);
      script_->steps.erase(script_->steps.begin());
      // Queued, so the host's post call returns before the page's answer arrives.
      later([this, msg] { pagePost(nullptr, msg.c_str()); });
    }
  }

  void navigate(const std::wstring& uri) {
    // A cancelled navigation stops here: the address and loaded state stay as they were and no
    // completion is raised.
    if (starting(uri)) {
      record("navigation cancelled " + utf8(uri.c_str()));
      return;
    }
    ResourceArgs* args = nullptr;
    const int got = fetch(uri, &args);
    // Stays 0 when no filter matched or no handler answered, which then shows in the log and makes
    // the completion unsuccessful.
    int status = 0;
    if (got == 1) args->response()->get_StatusCode(&status);
    if (args) args->Release();
    record("document " + utf8(uri.c_str()) + " " + std::to_string(status));
    // The document takes another turn of the loop to load, as a real one takes time.
    later([this, uri, status] {
      // The state changes before the handlers run, so a message the host posts from its completed
      // handler reaches the page and is not counted as lost.
      source_ = uri;
      loaded_ = true;
      // Only 200 counts as success, yet the page is marked loaded for any status.
      auto* done = new CompletedArgs(status == 200);
      for (auto* h : std::vector(completed_)) h->Invoke(this, done);
      done->Release();
      // The order is fixed: host handlers first, then the test's callback, then the scripted
      // steps, so both act on a page the host already knows has loaded.
      if (g_onLoaded) g_onLoaded(g_onLoadedContext);
      scripted(nullptr);
    });
  }

  Environment* env_;
  Settings* settings_ = new Settings;
  std::wstring source_ = L"about:blank";
  // Goes from false to true at the first completed load and stays true through later navigations.
  bool loaded_ = false;
  // Read once as the view is built, so the folder and page.txt must be in place before the host
  // asks for a controller.
  std::unique_ptr<ScriptedPage> script_ = loadScriptedPage();
  std::vector<std::wstring> filters_;
  std::vector<wv2::ICoreWebView2WebMessageReceivedEventHandler*> messages_;
  std::vector<wv2::ICoreWebView2WebResourceRequestedEventHandler*> resources_;
  std::vector<wv2::ICoreWebView2NavigationStartingEventHandler*> starting_;
  std::vector<wv2::ICoreWebView2NavigationCompletedEventHandler*> completed_;
};

// The most recently created view, held without a reference. It is null until the first successful
// controller creation, and the exports below test for that.
WebView* g_view = nullptr;

// Takes over the view's creation reference instead of adding one, so whoever constructs it must
// not release the view.
class Controller final : public Object<wv2::ICoreWebView2Controller2, wv2::ICoreWebView2Controller> {
 public:
  explicit Controller(WebView* view) : view_(view) {}
  ~Controller() override { view_->Release(); }
  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record(std::string("visible ") + (v ? "1" : "0"));
    return S_OK;
  }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // Logs width and height, not the right and bottom edges: the rectangle 10, 20, 406, 704
    // becomes "bounds 10 20 396 684".
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
           " " + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, double*)
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double z) override {
    char buf[32];
    // Two fixed decimals make the text predictable: 0.9 is logged as "zoom 0.90".
    std::snprintf(buf, sizeof(buf), "zoom %.2f", z);
    record(buf);
    return S_OK;
  }
  NOT_USED(add_ZoomFactorChanged, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_ZoomFactorChanged, wv2::EventToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  NOT_USED(add_MoveFocusRequested, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_MoveFocusRequested, wv2::EventToken)
  NOT_USED(add_GotFocus, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_GotFocus, wv2::EventToken)
  NOT_USED(add_LostFocus, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_LostFocus, wv2::EventToken)
  NOT_USED(add_AcceleratorKeyPressed, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_AcceleratorKeyPressed, wv2::EventToken)
  NOT_USED(get_ParentWindow, HWND*)
  NOT_USED(put_ParentWindow, HWND)
  NOT_USED(NotifyParentWindowPositionChanged)
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing is only recorded; the view remains until the last reference goes.
    record("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  NOT_USED(get_DefaultBackgroundColor, wv2::Color*)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv2::Color c) override {
    // Alpha comes first, then red, green and blue.
    record("background " + std::to_string(c.A) + " " + std::to_string(c.R) + " " + std::to_string(c.G) + " " +
           std::to_string(c.B));
    return S_OK;
  }

 private:
  WebView* view_;
};

// Its two working methods make the controller with its view, and the responses with which the host
// answers requests.
class Environment final : public Object<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // Stored during the call itself, so the parent window is known even if the creation later
    // fails.
    g_parent = parent;
    record("controller for window");
    h->AddRef();
    later([this, h] {
      if (g_failAt == "controller") {
        h->Invoke(E_FAIL, nullptr);
      } else {
        auto* view = new WebView(this);
        // Set before the handler runs, so the exports already work from inside it.
        g_view = view;
        auto* controller = new Controller(view);
        h->Invoke(S_OK, controller);
        // Drops the creation reference; the host must have taken its own in the handler, or
        // controller and view are destroyed here.
        controller->Release();
      }
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  NOT_USED(get_BrowserVersionString, LPWSTR*)
  NOT_USED(add_NewBrowserVersionAvailable, IUnknown*, wv2::EventToken*)
  NOT_USED(remove_NewBrowserVersionAvailable, wv2::EventToken)
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool useCustomLoader, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Recorded before the handler is checked, so a refused call leaves a trace too. The line reads
  // "create", loader flag, runtime type, folder, and whether options were given.
  record(std::string("create ") + (useCustomLoader ? "1" : "0") + " " + std::to_string(runtimeType) + " " +
         utf8(userDataFolder) + " " + (options ? "options" : "no-options"));
  if (handler == nullptr) return E_POINTER;
  handler->AddRef();
  later([handler] {
    // The failure goes to the handler, while the entry point has already returned S_OK, so the
    // host must deal with errors in its completion.
    if (g_failAt == "environment") {
      handler->Invoke(E_FAIL, nullptr);
    } else {
      auto* env = new Environment;
      handler->Invoke(S_OK, env);
      // As with the controller, the host keeps the environment only if its handler took a
      // reference.
      env->Release();
    }
    handler->Release();
  });
  return S_OK;
}

__declspec(dllexport) std::size_t fakeWebView2Log(char* buf, std::size_t capacity) {
  std::lock_guard lock(g_mu);
  if (buf && capacity) {
    // One byte is kept for the NUL. With "close\n" and a capacity of 4 the buffer gets "clo", yet
    // the result is 6, so a caller can ask with a null buffer first and then allocate.
    const std::size_t n = std::min(capacity - 1, g_log.size());
    std::memcpy(buf, g_log.data(), n);
    buf[n] = '\0';
  }
  return g_log.size();
}

__declspec(dllexport) HWND fakeWebView2Parent() { return g_parent; }

__declspec(dllexport) void fakeWebView2OnPost(FakePostCallback cb, void* context) {
  g_onPost = cb;
  g_onPostContext = context;
}

__declspec(dllexport) void fakeWebView2OnLoaded(FakeLoadedCallback cb, void* context) {
  g_onLoaded = cb;
  g_onLoadedContext = context;
}

__declspec(dllexport) int fakeWebView2PagePost(const wchar_t* source, const wchar_t* text) {
  return g_view ? g_view->pagePost(source, text) : 0;
}

__declspec(dllexport) int fakeWebView2Fetch(const wchar_t* uri, char* body, std::size_t capacity, std::size_t* size,
                                            int* status, wchar_t* headers, std::size_t headersCapacity) {
  if (!g_view) return -1;
  ResourceArgs* args = nullptr;
  // For results other than 1 the body, size, status and headers are left as the caller set them.
  const int got = g_view->fetch(uri, &args);
  if (got == 1) {
    // Valid because the host gets its responses from CreateWebResourceResponse, which makes this
    // type; headers() is not part of the COM interface.
    auto* response = static_cast<Response*>(args->response());
    response->get_StatusCode(status);
    IStream* content = nullptr;
    response->get_Content(&content);
    std::size_t total = 0;
    if (content) {
      // The host's stream is read from its start, as the runtime reads it.
      LARGE_INTEGER zero{};
      content->Seek(zero, STREAM_SEEK_SET, nullptr);
      ULONG n = 0;
      // A stream may return fewer bytes than asked, so reading goes on until it gives none, fails
      // or the buffer is full. A longer body is cut, and size then reports the bytes copied.
      while (total < capacity && SUCCEEDED(content->Read(body + total, static_cast<ULONG>(capacity - total), &n)) &&
             n > 0) {
        total += n;
      }
      content->Release();
    }
    *size = total;
    const std::wstring& h = response->headers();
    // Leaves room for the NUL, so headersCapacity must be at least 1.
    const std::size_t hn = std::min(headersCapacity - 1, h.size());
    std::wmemcpy(headers, h.c_str(), hn);
    headers[hn] = L'\0';
  }
  if (args) args->Release();
  return got;
}

__declspec(dllexport) int fakeWebView2Navigate(const wchar_t* uri) {
  // Only asks the starting handlers. Nothing is loaded, so the current page stays in place even
  // when the host allows the navigation.
  return g_view && g_view->starting(uri) ? 1 : 0;
}

__declspec(dllexport) void fakeWebView2FailAt(const char* stage) { g_failAt = stage ? stage : ""; }

}  // extern "C"
