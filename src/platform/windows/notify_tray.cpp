// src/platform/windows/notify_tray.cpp
#include "platform/windows/notify_tray.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>


namespace platform::windows {
namespace {

constexpr UINT kWork = WM_APP + 2;
constexpr UINT kBuildMenu = WM_APP + 3;
constexpr UINT kQuit = WM_APP + 4;
constexpr UINT kIconID = 1;
constexpr wchar_t kWindowClass[] = L"OstrellTray";

// An icon from the ICO entry nearest the wanted size from above (PNG entries are what our
// icons hold; the system decodes them).
HICON iconFromICO(const shell::Bytes& ico, int want) {
  const auto entries = shell::icoEntries(ico);
  const shell::IcoEntry* best = nullptr;
  for (const auto& e : entries) {
    if (!best || (best->width < want && e.width > best->width) || (e.width >= want && e.width < best->width)) best = &e;
  }
  if (!best) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<BYTE*>(best->data.data()), static_cast<DWORD>(best->data.size()), TRUE,
                                    0x00030000, want, want, LR_DEFAULTCOLOR);
}

// A 32-bit top-down bitmap with alpha, as menus draw item pictures.
HBITMAP bitmapFromIcon(HICON icon, int size) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = size;
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = ::CreateCompatibleDC(nullptr);
  HBITMAP bmp = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp) {
    HGDIOBJ old = ::SelectObject(dc, bmp);
    ::DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    ::SelectObject(dc, old);
  }
  ::DeleteDC(dc);
  return bmp;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

void copyTip(wchar_t (&dst)[128], const std::string& text) {
  const std::wstring w = widen(text);
  const std::size_t n = std::min<std::size_t>(w.size(), 127);
  std::copy_n(w.data(), n, dst);
  dst[n] = 0;
}

class Win32Tray : public NotifyTray {
 public:
  explicit Win32Tray(Notify notify) : notify_(std::move(notify)) {
    if (!notify_) notify_ = [](DWORD m, NOTIFYICONDATAW* d) { return ::Shell_NotifyIconW(m, d); };
  }
  ~Win32Tray() override {
    for (auto& [id, n] : nodes_) {
      if (n.bitmap) ::DeleteObject(n.bitmap);
    }
    if (icon_) ::DestroyIcon(icon_);
  }

  HWND window() const override {
    std::lock_guard lock(mu_);
    return hwnd_;
  }

  HMENU buildMenu() override {
    HWND h = window();
    return h ? reinterpret_cast<HMENU>(::SendMessageW(h, kBuildMenu, 0, 0)) : nullptr;
  }

  void run(std::function<void()> ready) override {
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Tray::windowProc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    ::RegisterClassExW(&wc);
    // A hidden top-level window: a message-only one would miss the taskbar's restart.
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  module, nullptr);
    if (!hwnd) return;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
    }
    addIcon();
    ready();
    drain();
    bool quit = false;
    {
      std::lock_guard lock(mu_);
      quit = quit_;
    }
    MSG msg;
    while (!quit && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    NOTIFYICONDATAW d = base();
    notify_(NIM_DELETE, &d);
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
    }
    ::DestroyWindow(hwnd);
  }

  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    if (hwnd_) ::PostMessageW(hwnd_, kQuit, 0, 0);
  }

  void setIcon(const shell::Bytes& ico) override {
    post([this, ico] {
      HICON icon = iconFromICO(ico, ::GetSystemMetrics(SM_CXSMICON));
      if (!icon) return;
      NOTIFYICONDATAW d = base();
      d.uFlags = NIF_ICON;
      d.hIcon = icon;
      notify_(NIM_MODIFY, &d);
      if (icon_) ::DestroyIcon(icon_);
      icon_ = icon;
    });
  }
  void setTooltip(const std::string& text) override {
    post([this, text] {
      tip_ = text;
      NOTIFYICONDATAW d = base();
      d.uFlags = NIF_TIP | NIF_SHOWTIP;
      copyTip(d.szTip, text);
      notify_(NIM_MODIFY, &d);
    });
  }
  void onLeftClick(std::function<void()> clicked) override {
    post([this, clicked = std::move(clicked)] { leftClick_ = clicked; });
  }
  Item add(ItemSpec spec) override {
    Item id;
    {
      std::lock_guard lock(mu_);
      id = next_++;
    }
    post([this, id, spec = std::move(spec)]() mutable {
      const Item parent = spec.parent;
      nodes_[id].spec = std::move(spec);
      children_[parent].push_back(id);
    });
    return id;
  }
  void setTitle(Item item, const std::string& title) override {
    post([this, item, title] {
      if (auto* n = find(item)) n->spec.title = title;
    });
  }
  void setChecked(Item item, bool checked) override {
    post([this, item, checked] {
      if (auto* n = find(item)) n->checked = checked;
    });
  }
  void setItemIcon(Item item, const shell::Bytes& ico) override {
    post([this, item, ico] {
      auto* n = find(item);
      if (!n) return;
      const int size = ::GetSystemMetrics(SM_CXSMICON);
      HICON icon = iconFromICO(ico, size);
      if (!icon) return;
      HBITMAP bmp = bitmapFromIcon(icon, size);
      ::DestroyIcon(icon);
      if (!bmp) return;
      if (n->bitmap) ::DeleteObject(n->bitmap);
      n->bitmap = bmp;
    });
  }
  void setVisible(Item item, bool visible) override {
    post([this, item, visible] {
      if (auto* n = find(item)) n->spec.visible = visible;
    });
  }

 private:
  struct Node {
    ItemSpec spec;
    bool checked = false;
    HBITMAP bitmap = nullptr;
  };

  Node* find(Item item) {
    auto it = nodes_.find(item);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  NOTIFYICONDATAW base() {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = hwnd_;
    d.uID = kIconID;
    return d;
  }

  void addIcon() {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0);
    d.uCallbackMessage = kCallbackMessage;
    d.hIcon = icon_;
    copyTip(d.szTip, tip_);
    notify_(NIM_ADD, &d);
    d.uVersion = NOTIFYICON_VERSION_4;
    notify_(NIM_SETVERSION, &d);
  }

  // Work for the tray's thread, in the order it was asked for.
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    if (hwnd_) ::PostMessageW(hwnd_, kWork, 0, 0);
  }
  void drain() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

  HMENU menuOf(Item parent) {
    HMENU menu = ::CreatePopupMenu();
    for (Item id : children_[parent]) {
      Node& n = nodes_[id];
      if (!n.spec.visible) continue;
      const std::wstring title = widen(n.spec.title);
      switch (n.spec.kind) {
        case Kind::Separator:
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          continue;
        case Kind::Submenu:
          ::AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(menuOf(id)), title.c_str());
          break;
        default:
          ::AppendMenuW(menu, MF_STRING | (n.checked ? MF_CHECKED : MF_UNCHECKED), commandOf(id), title.c_str());
          break;
      }
      if (n.bitmap) {
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof(mi);
        mi.fMask = MIIM_BITMAP;
        mi.hbmpItem = n.bitmap;
        ::SetMenuItemInfoW(menu, static_cast<UINT>(::GetMenuItemCount(menu) - 1), TRUE, &mi);
      }
    }
    return menu;
  }

  void showMenu() {
    HMENU menu = menuOf(kRoot);
    POINT p{};
    ::GetCursorPos(&p);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    ::SetForegroundWindow(hwnd_);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, p.x, p.y, 0, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kWork) {
      drain();
      return 0;
    }
    if (msg == kBuildMenu) return reinterpret_cast<LRESULT>(menuOf(kRoot));
    if (msg == kQuit) {
      ::PostQuitMessage(0);
      return 0;
    }
    if (msg == kCallbackMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          if (leftClick_) leftClick_();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          break;
        default:
          break;
      }
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wp) == 0) {
      const UINT cmd = LOWORD(wp);
      if (cmd >= commandOf(0)) {
        // Copied: the handler may change the items.
        std::function<void()> clicked;
        if (auto* n = find(static_cast<Item>(cmd - commandOf(0)))) clicked = n->spec.clicked;
        if (clicked) clicked();
      }
      return 0;
    }
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
      // Explorer restarted: the icon has to be added again.
      addIcon();
      return 0;
    }
    return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  Notify notify_;
  mutable std::mutex mu_;  // the queue, the window handle, quit and the item numbers
  std::deque<std::function<void()>> queue_;
  HWND hwnd_ = nullptr;
  bool quit_ = false;
  Item next_ = 1;

  // The tray thread's.
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::string tip_;
  std::function<void()> leftClick_;
  std::map<Item, Node> nodes_;
  std::map<Item, std::vector<Item>> children_;
};

}  // namespace

std::shared_ptr<NotifyTray> NotifyTray::create(Notify notify) { return std::make_shared<Win32Tray>(std::move(notify)); }

}  // namespace platform::windows
