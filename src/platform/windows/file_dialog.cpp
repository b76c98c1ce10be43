// src/platform/windows/file_dialog.cpp
#include "platform/windows/file_dialog.h"

#include <commdlg.h>
#include <objbase.h>

#include <vector>

#include "platform/windows/win_util.h"

namespace platform::windows {

common::Result<std::string> openFileDialog(HWND owner, const std::string& title, const std::string& filterLabel,
                                           const std::string& pattern) {
  // The Explorer-style dialog uses COM on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::wstring wtitle = widen(title);
  // "label\0pattern\0\0"
  std::wstring filter = widen(filterLabel);
  filter.push_back(L'\0');
  filter += widen(pattern);
  filter.push_back(L'\0');
  filter.push_back(L'\0');
  std::vector<wchar_t> file(32768, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = wtitle.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  const BOOL chosen = ::GetOpenFileNameW(&ofn);
  const DWORD err = chosen ? 0 : ::CommDlgExtendedError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (chosen) return narrow(file.data());
  if (err == 0) return std::string();  // cancelled
  return common::Errorf("GetOpenFileName: error {:#x}", err);
}

}  // namespace platform::windows
