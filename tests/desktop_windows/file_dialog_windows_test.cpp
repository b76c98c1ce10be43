// The open-file dialog as a person answers it: the dialog window appears with its title, a
// path goes into its file name box and OK is pressed, or Cancel.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <dlgs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/windows/file_dialog.h"
#include "platform/windows/win_util.h"

namespace {

using platform::windows::narrow;
using platform::windows::widen;

// This process's visible top-level window with that title (any dialog: null), waited for up
// to the time given.
HWND waitForDialog(const wchar_t* title, std::chrono::seconds wait = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, title ? nullptr : L"#32770", title)) != nullptr;) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(h, &pid);
      if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(h)) return h;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

TEST(FileDialog, TheChosenPathOrEmptyWhenCancelled) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrell-dialog-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto program = dir / L"My Tool.exe";
  std::ofstream(program) << "MZ";
  const std::string title = "Выберите программу";

  struct Case {
    const char* name;
    bool accept;
    std::string want;
  };
  for (const Case& c : {Case{"accepted", true, narrow(program.wstring())}, Case{"cancelled", false, ""}}) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [&] {
      return platform::windows::openFileDialog(nullptr, title, "Программы (*.exe)", "*.exe");
    });
    const std::wstring wtitle = widen(title);
    HWND dlg = waitForDialog(wtitle.c_str());
    if (dlg == nullptr) {
      // A dialog under another title still holds the call: cancel it to fail at once.
      if (HWND other = waitForDialog(nullptr, std::chrono::seconds(5))) ::PostMessageW(other, WM_COMMAND, IDCANCEL, 0);
      FAIL() << "no dialog titled " << title;
    }
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "waits for the user";
    if (c.accept) {
      HWND name = ::GetDlgItem(dlg, cmb13);
      if (name == nullptr) name = ::GetDlgItem(dlg, edt1);
      ASSERT_NE(name, nullptr) << "the file name box";
      ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(program.wstring().c_str()));
    }
    const int button = c.accept ? IDOK : IDCANCEL;
    ::PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dlg, button)));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
