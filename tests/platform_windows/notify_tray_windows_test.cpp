// The tray on Windows: what it tells Shell_NotifyIconW, the popup menu it builds and the
// commands it answers, with the product's tray logic on top.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/windows/notify_tray.h"
#include "platform/windows/win_util.h"
#include "shell/tray.h"

namespace {

using platform::windows::NotifyTray;
using namespace std::chrono_literals;

struct Call {
  DWORD message;
  UINT flags, callback, id, version;
  HWND hwnd;
  std::wstring tip;
  bool icon;
  int iconSize;
  std::array<int, 3> iconCentre;
};

// The colour at the centre of an icon, and its width.
std::pair<int, std::array<int, 3>> iconCentre(HICON icon) {
  ICONINFO ii{};
  if (!::GetIconInfo(icon, &ii)) return {0, {}};
  BITMAP bm{};
  ::GetObjectW(ii.hbmColor, sizeof bm, &bm);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(bm.bmWidth * bm.bmHeight * 4));
  HDC dc = ::GetDC(nullptr);
  ::GetDIBits(dc, ii.hbmColor, 0, static_cast<UINT>(bm.bmHeight), px.data(), &bi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(ii.hbmColor);
  ::DeleteObject(ii.hbmMask);
  const auto* c = &px[static_cast<std::size_t>((bm.bmHeight / 2 * bm.bmWidth + bm.bmWidth / 2) * 4)];
  return {bm.bmWidth, {c[2], c[1], c[0]}};
}

class Recorder {
 public:
  BOOL notify(DWORD message, NOTIFYICONDATAW* d) {
    Call c{message, d->uFlags, d->uCallbackMessage, d->uID, d->uVersion, d->hWnd, d->szTip, d->hIcon != nullptr, 0, {}};
    if (d->hIcon) std::tie(c.iconSize, c.iconCentre) = iconCentre(d->hIcon);
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    cv_.notify_all();
    return TRUE;
  }
  // Waits (bounded) for a call that pred accepts, and returns it.
  std::optional<Call> waitFor(const std::function<bool(const Call&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Call> found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& c : calls_) {
        if (pred(c)) found = c;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

struct Events {
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
  std::mutex mu;
  std::vector<std::string> list;
};

struct MenuItem {
  std::wstring title;
  bool separator = false, checked = false, bitmap = false;
  UINT id = 0;
  std::vector<MenuItem> sub;
};

std::vector<MenuItem> readMenu(HMENU menu) {
  std::vector<MenuItem> out;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING | MIIM_BITMAP;
    mi.dwTypeData = text;
    mi.cch = 127;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi);
    MenuItem item{text, (mi.fType & MFT_SEPARATOR) != 0, (mi.fState & MFS_CHECKED) != 0, mi.hbmpItem != nullptr, mi.wID};
    if (mi.hSubMenu) item.sub = readMenu(mi.hSubMenu);
    out.push_back(std::move(item));
  }
  return out;
}

TEST(NotifyTray, IconTooltipMenuAndClicks) {
  Recorder rec;
  auto backend = NotifyTray::create([&](DWORD m, NOTIFYICONDATAW* d) { return rec.notify(m, d); });
  Events events;
  std::atomic<int> shown{0}, exited{0};
  auto tray = std::make_unique<shell::Tray>(backend, shell::Tray::Hooks{
      .emit = [&](std::string_view n, std::string_view p) { events.add(std::string(n) + " " + std::string(p)); },
      .showWindow = [&] { ++shown; },
      .quit = [] {},
      .exited = [&] { ++exited; },
  });
  std::vector<shell::TrayNodeItem> nodes{{"auto", "Автовыбор", false}};
  for (int i = 1; i < 17; ++i) nodes.push_back({"n" + std::to_string(i), "\U0001F1F7\U0001F1FA Город " + std::to_string(i), i == 3});
  tray->setMenu(false, nodes);  // before the icon exists: applied at ready
  tray->start();

  const auto tip = rec.waitFor([](const Call& c) { return c.message == NIM_MODIFY && (c.flags & NIF_TIP); });
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->tip, L"Ostrell");
  const auto calls = rec.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(calls[0].flags & NIF_MESSAGE);
  EXPECT_EQ(calls[0].callback, NotifyTray::kCallbackMessage);
  EXPECT_EQ(calls[0].hwnd, backend->window());
  EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(calls[1].version, static_cast<UINT>(NOTIFYICON_VERSION_4));
  for (const auto& c : calls) EXPECT_EQ(c.id, calls[0].id);
  const auto off = rec.waitFor([](const Call& c) { return c.message == NIM_MODIFY && c.icon; });
  ASSERT_TRUE(off);
  EXPECT_EQ(off->iconSize, ::GetSystemMetrics(SM_CXSMICON));

  tray->setConnected(true);
  tray->setProxyAddress("127.0.0.1:1081");
  const auto two = rec.waitFor([](const Call& c) { return c.tip == L"Ostrell — подключено\nПрокси: 127.0.0.1:1081"; });
  ASSERT_TRUE(two) << "the tooltip on two lines";
  const auto on = rec.waitFor([&](const Call& c) { return c.icon && c.iconCentre != off->iconCentre; });
  ASSERT_TRUE(on) << "the connected icon differs from the other";
  EXPECT_GT(on->iconCentre[1], on->iconCentre[0]) << "green";

  // Explorer restarted: the icon comes back as it was.
  ::SendMessageW(backend->window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  const auto again = rec.calls().back().message == NIM_SETVERSION ? rec.calls()[rec.calls().size() - 2] : Call{};
  EXPECT_EQ(again.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(again.tip, L"Ostrell — подключено\nПрокси: 127.0.0.1:1081");
  EXPECT_EQ(again.iconCentre, on->iconCentre);

  HMENU menu = backend->buildMenu();
  ASSERT_NE(menu, nullptr);
  const auto items = readMenu(menu);
  ::DestroyMenu(menu);
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].title, L"Подключить");
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].title, L"Узлы");
  EXPECT_EQ(items[4].title, L"Показать");
  EXPECT_EQ(items[6].title, L"Выход");
  ASSERT_EQ(items[2].sub.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(items[2].sub[i].checked, i == 3) << i;
    EXPECT_EQ(items[2].sub[i].bitmap, i != 0) << "a flag for every Russian node, none for auto: " << i;
  }
  EXPECT_EQ(items[2].sub[1].title, L"Город 1");
  EXPECT_EQ(items[2].sub[15].title, L"Город 15");

  // Clicks come as window messages, on the tray's thread.
  HWND hwnd = backend->window();
  ::SendMessageW(hwnd, WM_COMMAND, items[2].sub[5].id, 0);
  ::SendMessageW(hwnd, WM_COMMAND, items[0].id, 0);
  EXPECT_EQ(events.take(), (std::vector<std::string>{R"(zr:tray-select-node {"nodeId":"n5"})", "zr:tray-toggle null"}));
  ::SendMessageW(hwnd, NotifyTray::kCallbackMessage, 0, MAKELPARAM(NIN_SELECT, 1));
  ::SendMessageW(hwnd, WM_COMMAND, items[4].id, 0);
  EXPECT_EQ(shown, 2);

  // A shorter list hides the rest; the program's own changes make no click.
  tray->setMenu(true, {nodes[0], nodes[1]});
  tray->setConnected(false);
  rec.waitFor([](const Call& c) { return c.tip == L"Ostrell\nПрокси: 127.0.0.1:1081"; });
  menu = backend->buildMenu();
  const auto after = readMenu(menu);
  ::DestroyMenu(menu);
  EXPECT_EQ(after[0].title, L"Отключить");
  EXPECT_EQ(after[2].sub.size(), 2u);
  EXPECT_TRUE(events.take().empty());
  ::SendMessageW(hwnd, WM_COMMAND, items[2].sub[5].id, 0);
  EXPECT_TRUE(events.take().empty()) << "a cleared slot emits nothing";

  tray->stop();
  ASSERT_TRUE(rec.waitFor([](const Call& c) { return c.message == NIM_DELETE; })) << "the icon is removed on quit";
  tray.reset();
  EXPECT_EQ(exited, 1);
}

}  // namespace
