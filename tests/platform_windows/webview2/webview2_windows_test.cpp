// Our WebView2 declarations against a second public declaration of the same interfaces, the
// runtime's registry lookup, and the shell's window placement and hand-over encoding.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows/webview2.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/webview2_shell.h"
#include "platform/windows/win_util.h"
#include "webview2_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace wv2;

// The vtable slot of a virtual method. GCC (MinGW too) follows the Itanium C++ ABI: a pointer
// to a virtual member holds 1 + the method's byte offset in the vtable.
template <class C, class R, class... A>
std::size_t slotOf(R (STDMETHODCALLTYPE C::*method)(A...)) {
  // Mirrors the two words of an Itanium member pointer, so that the first can be read as a plain
  // integer.
  struct {
    std::uintptr_t ptr;
    // The adjustment of the object pointer. It is here so that the sizes agree and has no part in
    // the slot.
    std::ptrdiff_t adj;
  } raw;
  // Stops the build on an ABI with member pointers of another size; MSVC, for one, uses a single
  // word for a class with single inheritance. It compares the size only, not the encoding.
  static_assert(sizeof(method) == sizeof(raw));
  // A member pointer can't be cast to an integer, so its bytes are copied.
  std::memcpy(&raw, &method, sizeof(raw));
  // In a 64-bit build slot 3 is stored as 25: (25 - 1) / 8 = 3, the first slot after
  // QueryInterface, AddRef and Release. The method must be virtual, since a non-virtual one holds
  // a code address here and the result would mean nothing.
  return (raw.ptr - 1) / sizeof(void*);
}

// Writes a GUID in upper case and without braces, the form of the expected strings below, because
// the comparison is case-sensitive. The first two bytes of Data4 form the fourth group and the
// other six the last one.
std::string guidText(const GUID& g) {
  // 32 hex digits, 4 hyphens and the terminator take 37 bytes.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

// The table comes from the Go binding go-webview2 (wailsapp/go-webview2, pkg/edge):
// its hand-kept Vtbl structs give the slots (three IUnknown slots first), its NewGUID calls
// and the IID list of the Go programs built on it give the IIDs. The header was written from
// the SDK's MIDL-generated WebView2.h instead.
TEST(WebView2Interfaces, SlotsMatchTheGoBinding) {
  // The label follows the binding's method names, while the slot under test is taken from our
  // header's declaration.
  struct Case {
    const char* method;
    std::size_t got;
    std::size_t want;
  };
  // A slot also checks how many methods are declared before it: get_CoreWebView2 at 25 needs
  // exactly 22 between IUnknown's three and itself. Numbering runs on through derived interfaces,
  // so Controller2's method at 27 moves as well if its base gains or loses one. A call through a
  // shifted slot would still compile, but reach a different method of the runtime.
  for (const auto& c : std::vector<Case>{
           {"Environment.CreateCoreWebView2Controller", slotOf(&ICoreWebView2Environment::CreateCoreWebView2Controller), 3},
           {"Environment.CreateWebResourceResponse", slotOf(&ICoreWebView2Environment::CreateWebResourceResponse), 4},
           {"Environment.RemoveNewBrowserVersionAvailable",
            slotOf(&ICoreWebView2Environment::remove_NewBrowserVersionAvailable), 7},
           {"Controller.PutIsVisible", slotOf(&ICoreWebView2Controller::put_IsVisible), 4},
           {"Controller.PutBounds", slotOf(&ICoreWebView2Controller::put_Bounds), 6},
           {"Controller.PutZoomFactor", slotOf(&ICoreWebView2Controller::put_ZoomFactor), 8},
           {"Controller.MoveFocus", slotOf(&ICoreWebView2Controller::MoveFocus), 12},
           {"Controller.Close", slotOf(&ICoreWebView2Controller::Close), 24},
           {"Controller.GetCoreWebView2", slotOf(&ICoreWebView2Controller::get_CoreWebView2), 25},
           {"Controller2.PutDefaultBackgroundColor", slotOf(&ICoreWebView2Controller2::put_DefaultBackgroundColor), 27},
           {"WebView.GetSettings", slotOf(&ICoreWebView2::get_Settings), 3},
           {"WebView.Navigate", slotOf(&ICoreWebView2::Navigate), 5},
           {"WebView.AddNavigationStarting", slotOf(&ICoreWebView2::add_NavigationStarting), 7},
           {"WebView.AddNavigationCompleted", slotOf(&ICoreWebView2::add_NavigationCompleted), 15},
           {"WebView.AddScriptToExecuteOnDocumentCreated",
            slotOf(&ICoreWebView2::AddScriptToExecuteOnDocumentCreated), 27},
           {"WebView.CapturePreview", slotOf(&ICoreWebView2::CapturePreview), 30},
           {"WebView.PostWebMessageAsJson", slotOf(&ICoreWebView2::PostWebMessageAsJson), 32},
           {"WebView.PostWebMessageAsString", slotOf(&ICoreWebView2::PostWebMessageAsString), 33},
           {"WebView.AddWebMessageReceived", slotOf(&ICoreWebView2::add_WebMessageReceived), 34},
           {"WebView.GetDocumentTitle", slotOf(&ICoreWebView2::get_DocumentTitle), 48},
           {"WebView.AddWebResourceRequested", slotOf(&ICoreWebView2::add_WebResourceRequested), 55},
           {"WebView.AddWebResourceRequestedFilter", slotOf(&ICoreWebView2::AddWebResourceRequestedFilter), 57},
           {"WebView.RemoveWindowCloseRequested", slotOf(&ICoreWebView2::remove_WindowCloseRequested), 60},
           {"Settings.PutIsWebMessageEnabled", slotOf(&ICoreWebView2Settings::put_IsWebMessageEnabled), 6},
           {"Settings.PutIsStatusBarEnabled", slotOf(&ICoreWebView2Settings::put_IsStatusBarEnabled), 10},
           {"Settings.PutAreDevToolsEnabled", slotOf(&ICoreWebView2Settings::put_AreDevToolsEnabled), 12},
           {"Settings.PutAreDefaultContextMenusEnabled",
            slotOf(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), 14},
           {"Settings.PutIsZoomControlEnabled", slotOf(&ICoreWebView2Settings::put_IsZoomControlEnabled), 18},
           {"Settings5.GetUserAgent", slotOf(&ICoreWebView2Settings5::get_UserAgent), 21},
           {"Settings5.PutIsPinchZoomEnabled", slotOf(&ICoreWebView2Settings5::put_IsPinchZoomEnabled), 30},
           {"WebMessageReceivedEventArgs.GetSource", slotOf(&ICoreWebView2WebMessageReceivedEventArgs::get_Source), 3},
           {"WebMessageReceivedEventArgs.TryGetWebMessageAsString",
            slotOf(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString), 5},
           {"WebResourceRequestedEventArgs.GetRequest",
            slotOf(&ICoreWebView2WebResourceRequestedEventArgs::get_Request), 3},
           {"WebResourceRequestedEventArgs.PutResponse",
            slotOf(&ICoreWebView2WebResourceRequestedEventArgs::put_Response), 5},
           {"WebResourceRequest.GetUri", slotOf(&ICoreWebView2WebResourceRequest::get_Uri), 3},
           {"WebResourceRequest.GetHeaders", slotOf(&ICoreWebView2WebResourceRequest::get_Headers), 9},
           {"WebResourceResponse.GetStatusCode", slotOf(&ICoreWebView2WebResourceResponse::get_StatusCode), 6},
           {"WebResourceResponse.PutReasonPhrase", slotOf(&ICoreWebView2WebResourceResponse::put_ReasonPhrase), 9},
           {"NavigationStartingEventArgs.GetUri", slotOf(&ICoreWebView2NavigationStartingEventArgs::get_Uri), 3},
           {"NavigationStartingEventArgs.PutCancel", slotOf(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 8},
           {"NavigationCompletedEventArgs.GetIsSuccess",
            slotOf(&ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess), 3},
           {"Handler.Invoke", slotOf(&ICoreWebView2WebMessageReceivedEventHandler::Invoke), 3},
       }) {
    // EXPECT rather than ASSERT, so one run lists every slot that is off; a run of neighbours off
    // by one points to a single method missing or added before them.
    EXPECT_EQ(c.got, c.want) << c.method;
  }
}

// Slots and IIDs can go wrong independently. QueryInterface recognises an interface by its IID
// alone, so a mistyped digit compiles and shows up only at run time, as an interface that isn't
// supported.
TEST(WebView2Interfaces, IidsMatchTheGoBinding) {
  struct Case {
    const char* name;
    GUID got;
    const char* want;
  };
  // Each numbered revision of an interface has an IID of its own, hence the separate rows for
  // Settings to Settings5.
  for (const auto& c : std::vector<Case>{
           {"ICoreWebView2", ICoreWebView2::iid, "76ECEACB-0462-4D94-AC83-423A6793775E"},
           {"ICoreWebView2Controller", ICoreWebView2Controller::iid, "4D00C0D1-9434-4EB6-8078-8697A560334F"},
           {"ICoreWebView2Controller2", ICoreWebView2Controller2::iid, "C979903E-D4CA-4228-92EB-47EE3FA96EAB"},
           {"ICoreWebView2Environment", ICoreWebView2Environment::iid, "B96D755E-0319-4E92-A296-23436F46A1FC"},
           {"ICoreWebView2Settings", ICoreWebView2Settings::iid, "E562E4F0-D7FA-43AC-8D71-C05150499F00"},
           {"ICoreWebView2Settings2", ICoreWebView2Settings2::iid, "EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A"},
           {"ICoreWebView2Settings3", ICoreWebView2Settings3::iid, "FDB5AB74-AF33-4854-84F0-0A631DEB5EBA"},
           {"ICoreWebView2Settings4", ICoreWebView2Settings4::iid, "CB56846C-4168-4D53-B04F-03B6D6796FF2"},
           {"ICoreWebView2Settings5", ICoreWebView2Settings5::iid, "183E7052-1D03-43A0-AB99-98E043B66B39"},
           {"CreateCoreWebView2EnvironmentCompletedHandler",
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::iid, "4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D"},
           {"CreateCoreWebView2ControllerCompletedHandler",
            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::iid, "6C4819F3-C9B7-4260-8127-C9F5BDE7F68C"},
           {"AddScriptToExecuteOnDocumentCreatedCompletedHandler",
            ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::iid,
            "B99369F3-9B11-47B5-BC6F-8E7895FCEA17"},
           {"CapturePreviewCompletedHandler", ICoreWebView2CapturePreviewCompletedHandler::iid,
            "697E05E9-3D8F-45FA-96F4-8FFE1EDEDAF5"},
           {"WebMessageReceivedEventHandler", ICoreWebView2WebMessageReceivedEventHandler::iid,
            "57213F19-00E6-49FA-8E07-898EA01ECBD2"},
           {"WebMessageReceivedEventArgs", ICoreWebView2WebMessageReceivedEventArgs::iid,
            "0F99A40C-E962-4207-9E92-E3D542EFF849"},
           {"WebResourceRequestedEventHandler", ICoreWebView2WebResourceRequestedEventHandler::iid,
            "AB00B74C-15F1-4646-80E8-E76341D25D71"},
           {"WebResourceRequestedEventArgs", ICoreWebView2WebResourceRequestedEventArgs::iid,
            "453E667F-12C7-49D4-BE6D-DDBE7956F57A"},
           {"WebResourceRequest", ICoreWebView2WebResourceRequest::iid, "97055CD4-512C-4264-8B5F-E3F446CEA6A5"},
           {"WebResourceResponse", ICoreWebView2WebResourceResponse::iid, "AAFCC94F-FA27-48FD-97DF-830EF75AAEC9"},
           {"NavigationStartingEventHandler", ICoreWebView2NavigationStartingEventHandler::iid,
            "9ADBE429-F36D-432B-9DDC-F8881FBD76E3"},
           {"NavigationStartingEventArgs", ICoreWebView2NavigationStartingEventArgs::iid,
            "5B495469-E119-438A-9B18-7604F25F2E49"},
           {"NavigationCompletedEventHandler", ICoreWebView2NavigationCompletedEventHandler::iid,
            "D33A35BF-1C49-4F98-93AB-006E0533FE1C"},
           {"NavigationCompletedEventArgs", ICoreWebView2NavigationCompletedEventArgs::iid,
            "30D68B7D-20D9-4752-A9CA-EC8448FBB5C1"},
       }) {
    // Comparing text instead of the raw GUIDs makes a failure print both values readably.
    EXPECT_EQ(guidText(c.got), c.want) << c.name;
  }
}

// The struct crosses a binary interface, where neither padding nor a different member order would
// give a compile error. The initialisers all differ, so each byte shows which member it came from.
TEST(WebView2Interfaces, ColorIsAlphaFirstAndPassedInFourBytes) {
  static_assert(sizeof(Color) == 4);
  const Color c{0xFF, 0x12, 0x17, 0x1F};
  std::uint8_t bytes[4];
  std::memcpy(bytes, &c, 4);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x12);
  EXPECT_EQ(bytes[3], 0x1F);
  // The token is one 64-bit integer, as in Windows' EventRegistrationToken; the remove_ methods
  // take it by value, so its size is part of the call.
  static_assert(sizeof(EventToken) == 8);
}

// HKLM first, then HKCU; a hive without a usable runtime is passed over.
TEST(WebView2Loader, FindsTheRegisteredRuntime) {
  // The folders are built once and shared by all cases; from case to case only the registry
  // changes.
  wvtest::Scratch scratch;
  // The last path component doubles as the runtime's version, which is what the cases expect back.
  const fs::path good = wvtest::makeRuntimeFolder(scratch.dir() / "a", "131.0.2903.70");
  // Usable too, but with another version, so the result tells which of the two folders was chosen.
  const fs::path other = wvtest::makeRuntimeFolder(scratch.dir() / "b", "120.0.2210.91");
  // The name is a proper version, which leaves the missing DLL as the only reason to refuse this
  // folder.
  const fs::path noDll = scratch.dir() / "c" / "130.0.2849.80";
  fs::create_directories(noDll);
  // The DLL is in place here, so only the version can rule the folder out.
  const fs::path old = wvtest::makeRuntimeFolder(scratch.dir() / "d", "85.0.564.44");
  // Complete except for its name, which can't be read as a version.
  const fs::path noVersion = wvtest::makeRuntimeFolder(scratch.dir() / "e", "EBWebView-current");
  struct Case {
    const char* why;
    // The folder to register in each hive; nullopt leaves that hive without a value.
    std::optional<fs::path> hklm, hkcu;
    std::string hive;     // "" when none is usable
    std::string version;
    std::string because;  // part of the error
  };
  for (const auto& c : std::vector<Case>{
           {"machine-wide runtime", good, std::nullopt, "HKLM", "131.0.2903.70", ""},
           {"per-user runtime", std::nullopt, good, "HKCU", "131.0.2903.70", ""},
           {"HKLM wins over HKCU", good, other, "HKLM", "131.0.2903.70", ""},
           {"HKLM's folder lacks the DLL", noDll, other, "HKCU", "120.0.2210.91", ""},
           {"HKLM's runtime is too old", old, other, "HKCU", "120.0.2210.91", ""},
           {"no registration at all", std::nullopt, std::nullopt, "", "", "HKLM: no "},
           {"only a folder without the DLL", std::nullopt, noDll, "", "", "EmbeddedBrowserWebView.dll is missing"},
           {"a folder that names no version", noVersion, std::nullopt, "", "", "does not end in a runtime version"},
       }) {
    // Made anew for each case, before any set(): its constructor and destructor both clear the two
    // hives. If it lived outside the loop, the first case's HKLM value would still be there and
    // win in the "per-user runtime" case.
    wvtest::RuntimeRegistration reg;
    // set() writes an absolute path into the 32-bit registry view, the same view that clear()
    // empties.
    if (c.hklm) reg.set(HKEY_LOCAL_MACHINE, *c.hklm);
    if (c.hkcu) reg.set(HKEY_CURRENT_USER, *c.hkcu);
    auto rt = platform::windows::findWebView2Runtime();
    if (c.hive.empty()) {
      // ASSERT, because the lines below read rt.error(), which needs a failed result. It leaves
      // the whole test, so later cases don't run after a failure here.
      ASSERT_FALSE(rt) << c.why;
      // Callers can tell this failure by its error kind; the message must carry both the general
      // sentence and the reason found for a hive.
      EXPECT_TRUE(common::Is(rt.error(), platform::windows::ErrWebView2Missing)) << c.why;
      EXPECT_NE(rt.error().message().find("WebView2 Runtime is not installed"), std::string::npos) << c.why;
      EXPECT_NE(rt.error().message().find(c.because), std::string::npos) << c.why << ": " << rt.error().message();
      // There is no runtime to inspect in these cases.
      continue;
    }
    ASSERT_TRUE(rt) << c.why << ": " << rt.error().message();
    EXPECT_EQ(rt->hive, c.hive) << c.why;
    EXPECT_EQ(rt->version, c.version) << c.why;
    // Only the tail is compared, since the scratch folder's own path varies. It has to agree with
    // the layout that makeRuntimeFolder builds.
    EXPECT_TRUE(platform::windows::narrow(rt->dll).ends_with("\\EBWebView\\x64\\EmbeddedBrowserWebView.dll")) << c.why;
  }
}

// The lookup accepts a folder by its name and the presence of the DLL, without looking at the
// exports. The refusal therefore comes one step later, from createWebView2Environment.
TEST(WebView2Loader, ADllWithoutTheEntryPointIsRefused) {
  wvtest::Scratch scratch;
  // Needs a recent version as its name, or the lookup would already refuse it.
  const fs::path folder = scratch.dir() / "131.0.2903.70";
  fs::create_directories(folder / "EBWebView" / "x64");
  // Any DLL without the export: a system one will do.
  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  // A genuine DLL can be loaded, so the test gets as far as the search for the export; a dummy
  // file would fail at loading.
  fs::copy_file(fs::path(system) / "version.dll", folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  wvtest::RuntimeRegistration reg;
  reg.set(HKEY_CURRENT_USER, folder);
  auto rt = platform::windows::findWebView2Runtime();
  ASSERT_TRUE(rt) << rt.error().message();
  // No handler is needed, as the call is expected to fail before there is an environment to
  // deliver.
  auto st = platform::windows::createWebView2Environment(*rt, L"", nullptr);
  ASSERT_FALSE(st);
  // Naming the export sets this error apart from a DLL that could not be loaded.
  EXPECT_NE(st.error().message().find("lacks CreateWebViewEnvironmentWithOptionsInternal"), std::string::npos)
      << st.error().message();
}

TEST(WebView2Window, IsPlacedInsideTheWorkAreaAndScaledForItsDpi) {
  using platform::windows::placeInWorkArea;
  using platform::windows::scaledForDpi;
  // 96 DPI is Windows' 100 % scale, so the size stays as it is; at 144 it becomes 396 * 144 / 96 =
  // 594.
  EXPECT_EQ(scaledForDpi(396, 96), 396);
  EXPECT_EQ(scaledForDpi(396, 144), 594);
  EXPECT_EQ(scaledForDpi(684, 192), 1368);
  // A DPI of 0 counts as unscaled, where plain multiplication would give a window of no size.
  EXPECT_EQ(scaledForDpi(684, 0), 684);
  struct Case {
    const char* why;
    RECT work;
    int w, h;
    // Edges, not a size: right is left + w and bottom is top + h.
    RECT want;
  };
  // The window is centred from the work area's own origin. First row: left (1920 - 396) / 2 = 762,
  // top (1040 - 684) / 2 = 178. Left monitor: -1280 + (1280 - 396) / 2 = -838. Task bar: 40 + (728
  // - 684) / 2 = 62. In the last row centring would give a top of (560 - 684) / 2 = -62; it is
  // held at 0 and the bottom runs past the work area to 684.
  for (const auto& c : std::vector<Case>{
           {"centred on a 1920x1040 work area", {0, 0, 1920, 1040}, 396, 684, {762, 178, 1158, 862}},
           {"a monitor left of the primary one", {-1280, 0, 0, 984}, 396, 684, {-838, 150, -442, 834}},
           {"a task bar on top", {0, 40, 1024, 768}, 396, 684, {314, 62, 710, 746}},
           {"taller than the work area: top edge kept", {0, 0, 800, 560}, 396, 684, {202, 0, 598, 684}},
       }) {
    const RECT r = placeInWorkArea(c.work, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left) << c.why;
    EXPECT_EQ(r.top, c.want.top) << c.why;
    EXPECT_EQ(r.right, c.want.right) << c.why;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.why;
  }
}

TEST(WebView2HandOver, ArgumentsSurviveAndMalformedPayloadsAreRefused) {
  using platform::windows::decodeHandOver;
  using platform::windows::encodeHandOver;
  // The edge cases are no arguments at all, an empty argument, which must not be dropped, and
  // non-ASCII text, whose length in bytes differs from its number of characters.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"zr://10.0.0.1:999/TOKEN"}, {"", "--startup", "ссылка zr://хост/токен"}}) {
    auto back = decodeHandOver(encodeHandOver(args));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, args);
  }
  // A valid payload that the cases below cut short or extend, so each differs from it in one
  // respect.
  const std::string good = encodeHandOver({"abc", "de"});
  struct Case {
    const char* why;
    std::string data;
  };
  // An empty payload is refused although an empty argument list survives, so encodeHandOver must
  // write something even for no arguments. The handmade payloads use little-endian 32-bit numbers:
  // a count of 1, a length of 65535 and just three bytes of text. Their explicit sizes, 11 and 4,
  // are needed because a string built from the bare literal would end at the first zero byte. The
  // last one announces 2147483647 arguments with nothing after the count.
  for (const auto& c : std::vector<Case>{
           {"empty", ""},
           {"count cut short", good.substr(0, 3)},
           {"text cut short", good.substr(0, good.size() - 1)},
           {"bytes after the last text", good + "x"},
           {"length beyond the payload", std::string("\x01\0\0\0\xff\xff\0\0abc", 11)},
           {"absurd count", std::string("\xff\xff\xff\x7f", 4)},
       }) {
    EXPECT_FALSE(decodeHandOver(c.data)) << c.why;
  }
}

}  // namespace
