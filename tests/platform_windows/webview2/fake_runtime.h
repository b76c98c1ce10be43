// The fake WebView2 runtime's own exports, beside the runtime's real entry point: the tests
// read what the host asked for and act as the page. Everything runs on the host's UI thread.
// The tests find them with GetProcAddress in the DLL the host loaded.
#pragma once

#include "common/win32.h"

#include <cstddef>

extern "C" {
using FakePostCallback = void (*)(const wchar_t* text, int asJson, void* context);
using FakeLoadedCallback = void (*)(void* context);

// Each call the host made, one a line ("bounds 0 0 396 684", "zoom 0.9", …); returns the size.
using FakeLogFn = std::size_t (*)(char* buf, std::size_t capacity);
// The window the host gave for the web view.
using FakeParentFn = HWND (*)();
// Called for every web message the host posts to the page.
using FakeOnPostFn = void (*)(FakePostCallback cb, void* context);
// Called when a navigation has completed (the page is "loaded").
using FakeOnLoadedFn = void (*)(FakeLoadedCallback cb, void* context);
// The page posts text from source; returns how many handlers saw it.
using FakePagePostFn = int (*)(const wchar_t* source, const wchar_t* text);
// The page loads uri: 1 with a response (body, status, headers filled in), 0 when the host
// left it unanswered, -1 when no resource filter of the host matches it.
using FakeFetchFn = int (*)(const wchar_t* uri, char* body, std::size_t capacity, std::size_t* size, int* status,
                            wchar_t* headers, std::size_t headersCapacity);
// The page's navigation to uri (as a click on a link starts it); 1 if the host cancelled it.
using FakeNavigateFn = int (*)(const wchar_t* uri);
// "environment" or "controller": that creation fails with E_FAIL; "" for none.
using FakeFailAtFn = void (*)(const char* stage);
}
