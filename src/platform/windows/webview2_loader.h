// src/platform/windows/webview2_loader.h
// Finds the installed WebView2 runtime and creates its environment, without the SDK's loader
// DLL: the runtime's EdgeUpdate registration names its folder, and the folder's
// EmbeddedBrowserWebView.dll exports the entry point the SDK's loader calls.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/windows/webview2.h"

namespace platform::windows {

// The stable channel's registration; its string value "EBWebView" is the runtime folder.
inline constexpr wchar_t kWebView2ClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kWebView2FolderValue[] = L"EBWebView";
inline constexpr wchar_t kWebView2Dll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// No usable runtime: the text the program shows before it exits.
inline const common::ErrorKind ErrWebView2Missing{
    "the Microsoft Edge WebView2 Runtime is not installed; install the Evergreen WebView2 "
    "Runtime and start ostrell again"};

struct WebView2Runtime {
  std::wstring folder;   // the registered runtime folder; its last component is the version
  std::string version;   // "131.0.2903.70"
  std::wstring dll;      // folder\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::string hive;      // "HKLM" or "HKCU": where the registration was found
};

// The registration under HKLM, then HKCU (each read with KEY_READ | KEY_WOW64_32KEY). A hive
// whose value is missing, names a folder without a version, a version older than the first
// release the interfaces exist in, or a folder without the DLL is passed over; when neither
// hive holds a usable runtime the error is ErrWebView2Missing, its text followed by what
// each hive held.
common::Result<WebView2Runtime> findWebView2Runtime();

// Loads the runtime's DLL and asks it for an environment with the given user data folder;
// handler->Invoke runs later on this thread's message loop with the environment or the
// runtime's error.
common::Status createWebView2Environment(const WebView2Runtime& runtime, const std::wstring& userDataFolder,
                                         wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// "0x80070002" and the system's text for a failed HRESULT.
std::string hresultText(HRESULT hr);

}  // namespace platform::windows
