// The Windows shell (shell::run) against the fake WebView2 runtime: what it asks of the
// runtime, the page served from memory, the bridge both ways, the window, the single instance.
// The fake stands in only because the real runtime cannot run under Wine.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/webview2_shell.h"
#include "platform/windows/win_util.h"
#include "shell/embedded_ui.h"
#include "shell/shell.h"
#include "webview2_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::windows::narrow;
using platform::windows::widen;

const std::string kOrigin = "https://app.ostrell.example";

// The fake's own exports, from the DLL the host loads (the same path is the same module).
class Fake {
 public:
  explicit Fake(const std::wstring& dll) : lib_(::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    // A name that cannot be found gives null, as does a DLL that did not load; ok() must be
    // checked before the other members are used.
    log_ = get<FakeLogFn>("fakeWebView2Log");
    parent = get<FakeParentFn>("fakeWebView2Parent");
    onPost_ = get<FakeOnPostFn>("fakeWebView2OnPost");
    onLoaded_ = get<FakeOnLoadedFn>("fakeWebView2OnLoaded");
    pagePost = get<FakePagePostFn>("fakeWebView2PagePost");
    fetch_ = get<FakeFetchFn>("fakeWebView2Fetch");
    navigate = get<FakeNavigateFn>("fakeWebView2Navigate");
    failAt = get<FakeFailAtFn>("fakeWebView2FailAt");
  }
  ~Fake() {
    // The DLL's globals can outlive this object and hold its address as context, so the callbacks
    // are cleared here. The failure stage is reset so that it cannot spill into another test.
    if (onPost_) onPost_(nullptr, nullptr);
    if (onLoaded_) onLoaded_(nullptr, nullptr);
    if (failAt) failAt("");
  }
  bool ok() const { return lib_ && log_ && parent && onPost_ && onLoaded_ && pagePost && fetch_ && navigate && failAt; }

  std::vector<std::string> log() const {
    // The first call only asks for the size. The extra byte takes the NUL, and the resize to the
    // returned length drops it again.
    std::string text(log_(nullptr, 0) + 1, '\0');
    text.resize(log_(text.data(), text.size()));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void onPost(std::function<void(std::string, bool)> f) {
    post_ = std::move(f);
    // A lambda without captures converts to the plain function pointer the export takes, and this
    // travels as the context. The object must therefore stay at one address while the callback is
    // set.
    onPost_([](const wchar_t* text, int asJson, void* self) { static_cast<Fake*>(self)->post_(narrow(text), asJson != 0); },
            this);
  }
  void onLoaded(std::function<void()> f) {
    loaded_ = std::move(f);
    onLoaded_([](void* self) { static_cast<Fake*>(self)->loaded_(); }, this);
  }

  struct Fetched {
    // A value the export never returns, as it answers 1, 0 or -1.
    int got = -2;
    int status = 0;
    std::string body;
    std::string headers;
  };
  Fetched fetch(const std::string& uri) {
    Fetched f;
    // 1 << 22 is 4,194,304 bytes; a larger file would arrive cut off and fail the byte comparison.
    std::string body(1 << 22, '\0');
    std::size_t size = 0;
    wchar_t headers[1024] = {};
    f.got = fetch_(widen(uri).c_str(), body.data(), body.size(), &size, &f.status, headers, 1024);
    // size stays 0 unless there was a response, so an unanswered fetch ends with an empty body.
    body.resize(size);
    f.body = std::move(body);
    f.headers = narrow(headers);
    return f;
  }

  FakeParentFn parent = nullptr;
  FakePagePostFn pagePost = nullptr;
  FakeNavigateFn navigate = nullptr;
  FakeFailAtFn failAt = nullptr;

 private:
  template <class F>
  F get(const char* name) {
    // The cast goes through void* because GetProcAddress returns a generic function type unlike
    // the real ones.
    return lib_ ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib_, name))) : nullptr;
  }
  HMODULE lib_;
  FakeLogFn log_ = nullptr;
  FakeOnPostFn onPost_ = nullptr;
  FakeOnLoadedFn onLoaded_ = nullptr;
  FakeFetchFn fetch_ = nullptr;
  std::function<void(std::string, bool)> post_;
  std::function<void()> loaded_;
};

// A registered fake runtime for one test.
struct Installed {
  wvtest::Scratch scratch;
  wvtest::RuntimeRegistration reg;
  std::wstring dll;
  Installed() {
    reg.set(HKEY_CURRENT_USER, wvtest::makeRuntimeFolder(scratch.dir(), "131.0.2903.70"));
    auto rt = platform::windows::findWebView2Runtime();
    // Stays empty if the loader does not find the folder just registered, which the first test
    // asserts on before going further.
    if (rt) dll = rt->dll;
  }
};

// The process id keeps test runs at the same time apart; otherwise one could hand its start to the
// other's window. In process 1234, "host" becomes "test.webview2.host.1234".
std::string appID(const char* name) { return std::string("test.webview2.") + name + "." + std::to_string(::GetCurrentProcessId()); }

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  // The size means not found, so callers compare the result with size() before using it as an
  // index.
  return lines.size();
}

// Starts the later-start program with an application id and arguments; its standard error
// goes to errors when given.
HANDLE startSecond(const std::string& id, const std::vector<std::string>& args, const fs::path* errors = nullptr) {
  // Wine maps drive Z: to the root of the Unix file system, which turns the build's path into one
  // CreateProcessW accepts.
  const std::wstring exe = L"Z:" + fs::path(SECOND_START_EXE).wstring();
  std::wstring cmd = L"\"" + exe + L"\" " + widen(id);
  // The quotes let an empty argument survive as its own entry. Nothing inside is escaped, so
  // arguments must not hold quotes or end in a backslash.
  for (const auto& a : args) cmd += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Declared outside the block so that the file handle is still open when the child process is
  // created.
  platform::windows::Handle err;
  if (errors) {
    // TRUE makes the handle inheritable; the child receives it only because CreateProcessW is also
    // told to inherit handles when errors is given.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    err.reset(::CreateFileW(errors->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err.get();
  }
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessW may change it.
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, errors != nullptr, 0, nullptr, nullptr, &si, &pi)) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  // The caller owns the process handle and must close it.
  return pi.hProcess;
}

DWORD waitExit(HANDLE process) {
  // Not one of the program's exit codes 0, 1 and 2, so a wait that passes 60 seconds shows up as a
  // mismatch.
  DWORD code = 999;
  if (::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process, &code);
  return code;
}

TEST(WebView2Shell, HostsThePageAndCarriesTheBridge) {
  Installed rt;
  ASSERT_FALSE(rt.dll.empty());
  Fake fake(rt.dll);
  ASSERT_TRUE(fake.ok());

  shell::Window* window = nullptr;
  std::vector<std::string> fromPage;
  std::vector<std::pair<std::string, bool>> toPage;
  std::vector<Fake::Fetched> fetched;
  std::vector<int> foreignPosts, navigations;
  RECT client{}, frame{}, work{};
  LONG style = 0;
  std::wstring title(64, L'\0');
  COLORREF brush = 0;
  // Starts as the opposite of what is expected, like iconicAfterRestore and handedOver below, so a
  // step that never ran fails the test.
  bool visibleAfterHide = true;
  int loads = 0;
  int refusedURLs = 0;
  std::string snapshot;
  common::Status snapshotStatus = common::Error("not taken");
  wvtest::Scratch scratch;
  const fs::path picture = scratch.dir() / "page.png";
  // Cyrillic text and an escaped quote show whether the bridge keeps encoding and escapes as the
  // page wrote them.
  const std::string call = R"({"t":"call","id":7,"m":"SaveProfile","a":[{"server":"узел:999","secretKey":"k\"1"}]})";
  const std::string reply = R"({"t":"ret","id":7,"ok":true,"v":{"was_duplicate":false}})";
  const std::string marker = R"({"t":"ev","n":"after-hide","p":null})";

  // After each step, a marker message: the window's thread has done the step when it arrives.
  bool iconicAfterMinimise = false, visibleAfterRestore = false, iconicAfterRestore = true;
  bool aliveAfterRefusedClose = false, keepOpen = true;
  int closeRequests = 0, shutdowns = 0;
  auto step = [](const char* name) { return std::string(R"({"t":"ev","n":")") + name + R"(","p":null})"; };
  fake.onPost([&](std::string text, bool asJson) {
    toPage.emplace_back(text, asJson);
    HWND hwnd = fake.parent();
    // The steps form a chain, each started by the message from the one before: hidden, snapshot,
    // minimised, restored, close refused, closed. A step that fails to post its message stops the
    // chain and the window stays open.
    if (text == marker) {
      // Posted from another thread after hide(): the hide has run on the window's thread.
      visibleAfterHide = ::IsWindowVisible(hwnd) != FALSE;
      window->snapshot(narrow(picture.wstring()), [&](common::Status st) {
        snapshotStatus = std::move(st);
        // Read inside the callback, which checks that the picture is complete by the time the
        // shell reports it.
        std::ifstream in(picture, std::ios::binary);
        snapshot.assign(std::istreambuf_iterator<char>(in), {});
        window->minimise();
        window->post(step("minimised"));
      });
    } else if (text == step("minimised")) {
      iconicAfterMinimise = ::IsIconic(hwnd) != FALSE;
      window->unminimise();
      window->post(step("restored"));
    } else if (text == step("restored")) {
      visibleAfterRestore = ::IsWindowVisible(hwnd) != FALSE;
      iconicAfterRestore = ::IsIconic(hwnd) != FALSE;
      // The close request goes to the hook, which keeps the window this time.
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
      window->post(step("close-refused"));
    } else if (text == step("close-refused")) {
      aliveAfterRefusedClose = ::IsWindow(hwnd) != FALSE;
      // The hook returns this value, so the second close request is let through and ends the run.
      keepOpen = false;
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
  });
  fake.onLoaded([&] {
    // The measurements and page actions belong to the first load only; a repeat would add entries
    // and upset the counts below.
    if (++loads > 1) return;
    // Everything about the window is read now, because it is gone once run() returns.
    HWND hwnd = fake.parent();
    ::GetClientRect(hwnd, &client);
    ::GetWindowRect(hwnd, &frame);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    work = mi.rcWork;
    style = ::GetWindowLongW(hwnd, GWL_STYLE);
    title.resize(::GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size())));
    LOGBRUSH lb{};
    ::GetObjectW(reinterpret_cast<HBRUSH>(::GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)), sizeof(lb), &lb);
    brush = lb.lbColor;

    // The four paths test a plain file, a binary one, a query string that must be ignored, and a
    // path that must not be found. With the other origin below they fill fetched[0] to fetched[4]
    // in this order.
    for (const char* path : {"/app.js", "/emoji.ttf", "/app.css?v=3", "/../secret.txt"}) fetched.push_back(fake.fetch(kOrigin + path));
    fetched.push_back(fake.fetch("https://elsewhere.example/app.js"));

    fake.pagePost(widen(kOrigin + "/index.html").c_str(), widen(call).c_str());
    // The same text from another origin: the host's handler is called, so the count is 1, but the
    // message hook must not see it.
    foreignPosts.push_back(fake.pagePost(L"https://elsewhere.example/", widen(call).c_str()));
    navigations.push_back(fake.navigate(L"https://elsewhere.example/phish"));
    navigations.push_back(fake.navigate(widen(kOrigin + "/index.html#support").c_str()));
    for (const char* url : {"file:///C:/windows/win.ini", "javascript:alert(1)", "zr://host/token"}) {
      refusedURLs += window->openURL(url) ? 0 : 1;
    }
    // This callback runs on the window's thread, which join() blocks. hide() and post() must
    // therefore return without waiting for that thread, or the test would hang.
    std::thread([&] {
      window->hide();
      window->post(marker);
    }).join();
  });

  shell::Hooks hooks;
  hooks.startup = [&](shell::Window& w) {
    // Set before the page loads, so the other callbacks can use it without a null test.
    window = &w;
    // Before the page has loaded: held back until it has.
    w.post(R"({"t":"ev","n":"early","p":null})");
  };
  hooks.message = [&](std::string m) {
    fromPage.push_back(m);
    window->post(reply);
  };
  hooks.beforeClose = [&] {
    ++closeRequests;
    return keepOpen;
  };
  hooks.shutdown = [&] { ++shutdowns; };
  shell::WindowOptions options;
  options.appID = appID("host");
  bool handedOver = true;
  // Blocks until the window has closed. The lambdas refer to locals of this test, which stay alive
  // for the whole call.
  auto st = shell::run(options, std::move(hooks), {}, &handedOver);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(handedOver);

  // The window: 396 × 684 at Wine's 96 DPI, frameless, inside the work area, the colour behind.
  EXPECT_EQ(client.right - client.left, 396);
  EXPECT_EQ(client.bottom - client.top, 684);
  EXPECT_GE(frame.left, work.left);
  EXPECT_GE(frame.top, work.top);
  EXPECT_LE(frame.right, work.right);
  EXPECT_LE(frame.bottom, work.bottom);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & WS_CAPTION);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_EQ(narrow(title), "ostrell");
  EXPECT_EQ(brush, RGB(0x12, 0x17, 0x1F));

  // What the host asked of the runtime.
  const auto log = fake.log();
  // Each line must appear somewhere; this loop does not check the order. The colour 18 23 31 is
  // the window brush 0x12, 0x17, 0x1F in decimal, so window and page background agree.
  for (const std::string want : {"background 255 18 23 31", "bounds 0 0 396 684", "zoom 0.90",
                                 "setting IsZoomControlEnabled 0", "setting IsPinchZoomEnabled 0",
                                 "setting AreDefaultContextMenusEnabled 0", "setting AreDevToolsEnabled 0",
                                 "filter https://app.ostrell.example/* 0",
                                 "navigate https://app.ostrell.example/index.html",
                                 "document https://app.ostrell.example/index.html 200", "visible 0", "capture 0",
                                 "close"}) {
    EXPECT_LT(indexOf(log, want), log.size()) << want;
  }
  const auto create = indexOf(log, "create 1 0 ");
  ASSERT_LT(create, log.size());
  EXPECT_TRUE(log[create].ends_with("\\ZR VPN\\WebView2 no-options")) << log[create];
  const auto script = indexOf(log, "script ");
  ASSERT_LT(script, log.size());
  EXPECT_NE(log[script].find("addEventListener('drop'"), std::string::npos);
  // The page's own script carries no message data: messages travel as web messages.
  EXPECT_EQ(log[script].find("SaveProfile"), std::string::npos);

  // The files come from memory, byte for byte, with their types; nothing else is served.
  ASSERT_EQ(fetched.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Looked up without the query, as the file served for "/app.css?v=3" must be the stored
    // "/app.css".
    const auto* file = shell::findUiFile(std::vector<std::string>{"/app.js", "/emoji.ttf", "/app.css"}[i]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fetched[i].got, 1) << file->path;
    EXPECT_EQ(fetched[i].status, 200) << file->path;
    const std::string want(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    EXPECT_TRUE(fetched[i].body == want) << file->path << ": " << fetched[i].body.size() << " bytes, not " << want.size();
    EXPECT_NE(fetched[i].headers.find("Content-Type: " + std::string(file->contentType)), std::string::npos)
        << fetched[i].headers;
  }
  EXPECT_EQ(fetched[3].status, 404);
  EXPECT_EQ(fetched[4].got, -1) << "another origin is not filtered";

  // Page → native as the page wrote it; native → page as JSON, the early event after the load.
  ASSERT_EQ(fromPage.size(), 1u) << "a message from another origin must not reach the application";
  EXPECT_EQ(fromPage[0], call);
  EXPECT_EQ(foreignPosts, std::vector<int>{1});
  EXPECT_EQ(navigations, (std::vector<int>{1, 0})) << "only the product's own pages may load";
  // Early event, reply, hide marker, then the minimised, restored and close-refused steps. The
  // chain fixes the order of the last three.
  ASSERT_EQ(toPage.size(), 6u);
  EXPECT_EQ(toPage[0].first, R"({"t":"ev","n":"early","p":null})");
  EXPECT_EQ(toPage[1].first, reply);
  EXPECT_EQ(toPage[2].first, marker);
  for (const auto& p : toPage) EXPECT_TRUE(p.second) << p.first;
  // The brace in the prefix matters: a message sent too early would be logged as "post json lost"
  // and would not match.
  EXPECT_LT(indexOf(log, "document "), indexOf(log, "post json {\"t\":\"ev\",\"n\":\"early\""));

  EXPECT_EQ(refusedURLs, 3) << "only web addresses go to the browser";
  EXPECT_FALSE(visibleAfterHide);
  EXPECT_TRUE(iconicAfterMinimise);
  EXPECT_TRUE(visibleAfterRestore);
  EXPECT_FALSE(iconicAfterRestore);
  EXPECT_TRUE(aliveAfterRefusedClose) << "the close hook kept the window";
  // One request the hook refused and one it allowed.
  EXPECT_EQ(closeRequests, 2);
  EXPECT_EQ(shutdowns, 1);
  ASSERT_TRUE(snapshotStatus) << snapshotStatus.error().message();
  EXPECT_EQ(snapshot, "\x89PNG fake picture");
}

TEST(WebView2Shell, WithoutARuntimeItSaysSoAndOpensNoWindow) {
  // No runtime is set here, so the loader has nothing to find, in this process or in the program
  // started below.
  wvtest::RuntimeRegistration none;
  shell::WindowOptions options;
  options.appID = appID("missing");
  bool started = false;
  shell::Hooks hooks;
  hooks.startup = [&](shell::Window& w) {
    started = true;
    w.quit();
  };
  auto st = shell::run(options, std::move(hooks), {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), platform::windows::ErrWebView2Missing));
  EXPECT_NE(st.error().message().find("WebView2 Runtime is not installed"), std::string::npos);
  EXPECT_FALSE(started);
  EXPECT_EQ(::FindWindowW(platform::windows::shellWindowClass(options.appID).c_str(), nullptr), nullptr);

  // A program on the shell prints the text and ends with a failure code, not a crash.
  wvtest::Scratch scratch;
  const fs::path errors = scratch.dir() / "stderr.txt";
  // A separate id, so this start has nothing to do with the run above.
  HANDLE p = startSecond(appID("missing-program"), {}, &errors);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(waitExit(p), 1u);
  ::CloseHandle(p);
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("Error: the Microsoft Edge WebView2 Runtime is not installed")) << text;
}

TEST(WebView2Shell, ARuntimeThatFailsEndsTheRunWithItsError) {
  Installed rt;
  Fake fake(rt.dll);
  ASSERT_TRUE(fake.ok());
  for (const auto& [stage, want] : {std::pair{"environment", "WebView2 environment: "},
                                    std::pair{"controller", "WebView2 controller: "}}) {
    // Both stages use the same loaded DLL; each pass replaces the stage the one before had set.
    fake.failAt(stage);
    shell::WindowOptions options;
    options.appID = appID(stage);
    bool started = false;
    shell::Hooks hooks;
    hooks.startup = [&](shell::Window&) { started = true; };
    auto st = shell::run(options, std::move(hooks), {}, nullptr);
    ASSERT_FALSE(st) << stage;
    EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
    // 0x80004005 is E_FAIL, the code the fake passes to the handler, so the original result must
    // survive into the text.
    EXPECT_NE(st.error().message().find("0x80004005"), std::string::npos) << st.error().message();
    EXPECT_FALSE(started) << stage;
  }
}

TEST(WebView2Shell, ALaterStartHandsItsArgumentsToTheRunningWindow) {
  Installed rt;
  Fake fake(rt.dll);
  ASSERT_TRUE(fake.ok());
  const std::string id = appID("single");
  // Non-ASCII letters, a percent sequence and an empty last argument are where a hand-over is
  // likely to lose or alter something.
  const std::vector<std::string> later = {"zr://10.0.0.1/ТОКЕН%2B?x=1", "--STARTUP", ""};
  shell::Window* window = nullptr;
  std::vector<std::vector<std::string>> received;
  DWORD secondExit = 999;
  std::thread watcher;
  fake.onLoaded([&] {
    HANDLE p = startSecond(id, later);
    // Without the second process nothing would ever close the window, so it quits here and the
    // assertions report the failure.
    if (p == nullptr) return window->quit();
    // The second start ends once the window took its arguments; then this one ends too.
    watcher = std::thread([&, p] {
      secondExit = waitExit(p);
      ::CloseHandle(p);
      window->quit();
    });
  });
  shell::Hooks hooks;
  hooks.startup = [&](shell::Window& w) { window = &w; };
  hooks.secondInstance = [&](std::vector<std::string> args) { received.push_back(std::move(args)); };
  shell::WindowOptions options;
  options.appID = id;
  auto st = shell::run(options, std::move(hooks), {}, nullptr);
  // Joined ahead of the assertions, because a failed ASSERT returns at once and destroying a
  // thread still joinable ends the process. It also makes secondExit ready to read.
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(secondExit, 0u) << "the second start reports that it handed over";
  ASSERT_EQ(received.size(), 1u);
  // The whole list must match, the empty argument included, without the program's path or the
  // application id.
  EXPECT_EQ(received[0], later);
}

}  // namespace
