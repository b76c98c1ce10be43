// src/shell/tray.h
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "shell/image.h"

namespace shell {

// One node entry the page gives the tray ("auto" first for the automatic choice).
struct TrayNodeItem {
  std::string ID;
  std::string Name;
  bool Selected = false;
};

// The tray as the platform draws it: an icon with a tooltip and a menu. Every call may come
// from any thread; an adapter does the work on its own thread in the order of the calls.
class TrayBackend {
 public:
  using Item = int;
  static constexpr Item kRoot = 0;
  enum class Kind { Plain, Check, Submenu, Separator };
  struct ItemSpec {
    Item parent = kRoot;
    Kind kind = Kind::Plain;
    std::string title, tooltip;
    bool visible = true;
    // Also what a click on the icon does where the platform's icon has no click of its own.
    bool iconAction = false;
    std::function<void()> clicked;  // a user's click only
  };

  virtual ~TrayBackend() = default;
  // Shows the icon and runs until quit: ready once the tray can be built, then the
  // library's events. Returns when the tray has gone.
  virtual void run(std::function<void()> ready) = 0;
  virtual void quit() = 0;

  virtual void setIcon(const Bytes& ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void onLeftClick(std::function<void()> clicked) = 0;
  virtual Item add(ItemSpec spec) = 0;
  virtual void setTitle(Item item, const std::string& title) = 0;
  // A check mark set here is never reported as a click.
  virtual void setChecked(Item item, bool checked) = 0;
  virtual void setItemIcon(Item item, const Bytes& ico) = 0;
  virtual void setVisible(Item item, bool visible) = 0;
};

// The two icon files of the program (seven sizes each).
const Bytes& trayIconICO(bool connected);

// The tooltip for the state: a second line names the local proxy when one runs.
std::string trayTooltip(bool connected, std::string_view proxyAddress);

// The arguments of SetTrayMenu: connected, then the list of nodes.
common::Result<std::pair<bool, std::vector<TrayNodeItem>>> decodeTrayMenu(const boost::json::array& args);

// The tray: the state the page and the application push, mirrored into the backend once it
// is ready. The menu decides nothing: clicks go to the page as events.
class Tray {
 public:
  static constexpr std::size_t kNodeSlots = 16;
  struct Hooks {
    std::function<void(std::string_view name, std::string_view payloadJSON)> emit;
    std::function<void()> showWindow;
    std::function<void()> quit;
    std::function<void()> exited;  // the tray has shut down (the session may be ending)
  };

  Tray(std::shared_ptr<TrayBackend> backend, Hooks hooks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the backend on a thread of its own.
  void start();
  // Once: asks the backend to quit (from another thread, so a click handler may call it),
  // and, called from any other thread, waits until the tray has gone.
  void stop();

  // SetTrayMenu.
  void setMenu(bool connected, std::vector<TrayNodeItem> items);
  void setConnected(bool connected);
  void setProxyAddress(std::string address);

 private:
  void onReady();
  void applyIcon();
  void applyMenuLocked();
  void guarded(std::string_view what, const std::function<void()>& f);
  void clickedSlot(std::size_t slot);

  std::shared_ptr<TrayBackend> backend_;
  Hooks hooks_;
  std::jthread thread_, stopper_;
  std::atomic<bool> started_{false}, stopped_{false};
  std::mutex stopMu_;

  std::mutex mu_;  // the pending state, the slots and every menu change
  bool ready_ = false;
  bool pendingConnected_ = false;
  std::vector<TrayNodeItem> pendingItems_;
  TrayBackend::Item toggle_ = 0, nodes_ = 0;
  std::vector<TrayBackend::Item> slots_;
  std::vector<std::string> slotIDs_;

  std::atomic<bool> readySignal_{false};
  std::atomic<bool> connected_{false};
  std::mutex iconMu_;  // the proxy address, and one icon change at a time
  std::string proxyAddress_;
};

}  // namespace shell
