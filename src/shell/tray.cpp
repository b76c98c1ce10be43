// src/shell/tray.cpp
#include "shell/tray.h"

#include <boost/json.hpp>

#include <exception>

#include "common/json.h"
#include "shell/tray_flags.h"

namespace shell {

std::string trayTooltip(bool connected, std::string_view proxyAddress) {
  std::string tip = connected ? "Ostrell — подключено" : "Ostrell";
  if (!proxyAddress.empty()) tip += "\nПрокси: " + std::string(proxyAddress);
  return tip;
}

common::Result<std::pair<bool, std::vector<TrayNodeItem>>> decodeTrayMenu(const boost::json::array& args) {
  if (args.empty() || !args[0].is_bool()) return common::Error("SetTrayMenu: connected must be a boolean");
  std::vector<TrayNodeItem> items;
  if (args.size() > 1 && !args[1].is_null()) {
    if (!args[1].is_array()) return common::Error("SetTrayMenu: items must be a list");
    for (const auto& v : args[1].get_array()) {
      if (!v.is_object()) return common::Error("SetTrayMenu: an item must be an object");
      const auto& o = v.get_object();
      TrayNodeItem item;
      if (const auto* id = o.if_contains("id"); id && id->is_string()) item.ID = id->get_string();
      if (const auto* name = o.if_contains("name"); name && name->is_string()) item.Name = name->get_string();
      if (const auto* sel = o.if_contains("selected"); sel && sel->is_bool()) item.Selected = sel->get_bool();
      items.push_back(std::move(item));
    }
  }
  return std::pair{args[0].get_bool(), std::move(items)};
}

Tray::Tray(std::shared_ptr<TrayBackend> backend, Hooks hooks) : backend_(std::move(backend)), hooks_(std::move(hooks)) {}

Tray::~Tray() {
  stop();
  if (stopper_.joinable()) stopper_.join();
}

void Tray::start() {
  if (started_.exchange(true)) return;
  thread_ = std::jthread([this] {
    backend_->run([this] { onReady(); });
    if (hooks_.exited) hooks_.exited();
  });
}

void Tray::stop() {
  if (!started_) return;
  std::lock_guard lock(stopMu_);
  if (!stopped_.exchange(true)) stopper_ = std::jthread([this] { backend_->quit(); });
  // Until the exit notification has run, so that it never outlives the application; a
  // click handler on the tray's own thread cannot wait for itself.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  if (stopper_.joinable()) stopper_.join();
  if (thread_.joinable()) thread_.join();
}

void Tray::guarded(std::string_view what, const std::function<void()>& f) {
  std::string failure;
  try {
    f();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (hooks_.emit) hooks_.emit("zr:log", common::jsonQuote("tray " + std::string(what) + " recovered: " + failure));
}

void Tray::onReady() {
  auto& b = *backend_;
  b.setIcon(trayIconICO(false));
  b.setTooltip("Ostrell");
  b.onLeftClick([this] {
    if (hooks_.showWindow) hooks_.showWindow();
  });
  using Kind = TrayBackend::Kind;
  std::lock_guard lock(mu_);
  toggle_ = b.add({.title = "Подключить", .tooltip = "Подключить или отключить VPN", .clicked = [this] {
                     guarded("toggle", [this] {
                       if (hooks_.emit) hooks_.emit("zr:tray-toggle", "null");
                     });
                   }});
  b.add({.kind = Kind::Separator});
  nodes_ = b.add({.kind = Kind::Submenu, .title = "Узлы", .tooltip = "Выбор узла", .visible = false});
  for (std::size_t i = 0; i < kNodeSlots; ++i) {
    slots_.push_back(b.add({.parent = nodes_, .kind = Kind::Check, .visible = false, .clicked = [this, i] {
                              guarded("node", [this, i] { clickedSlot(i); });
                            }}));
  }
  slotIDs_.assign(kNodeSlots, "");
  b.add({.kind = Kind::Separator});
  b.add({.title = "Показать", .tooltip = "Показать окно", .iconAction = true, .clicked = [this] {
           if (hooks_.showWindow) hooks_.showWindow();
         }});
  b.add({.kind = Kind::Separator});
  b.add({.title = "Выход", .tooltip = "Выйти из приложения", .clicked = [this] {
           stop();
           if (hooks_.quit) hooks_.quit();
         }});
  ready_ = true;
  readySignal_ = true;
  applyIcon();
  applyMenuLocked();
}

void Tray::clickedSlot(std::size_t slot) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (slot < slotIDs_.size()) id = slotIDs_[slot];
  }
  if (id.empty() || !hooks_.emit) return;
  hooks_.emit("zr:tray-select-node", "{\"nodeId\":" + common::jsonQuote(id) + "}");
}

void Tray::applyIcon() {
  if (!readySignal_) return;
  std::lock_guard lock(iconMu_);
  const bool connected = connected_;
  backend_->setIcon(trayIconICO(connected));
  backend_->setTooltip(trayTooltip(connected, proxyAddress_));
}

void Tray::applyMenuLocked() {
  guarded("apply", [this] {
    auto& b = *backend_;
    b.setTitle(toggle_, pendingConnected_ ? "Отключить" : "Подключить");
    b.setVisible(nodes_, !pendingItems_.empty());
    for (std::size_t i = 0; i < kNodeSlots; ++i) {
      if (i >= pendingItems_.size()) {
        b.setVisible(slots_[i], false);
        slotIDs_[i].clear();
        continue;
      }
      const auto& item = pendingItems_[i];
      const std::string label = cleanTrayLabel(item.Name);
      b.setTitle(slots_[i], label.empty() ? item.ID : label);
      if (auto ico = nodeFlagICO(item.Name)) b.setItemIcon(slots_[i], *ico);
      slotIDs_[i] = item.ID;
      b.setChecked(slots_[i], item.Selected);
      b.setVisible(slots_[i], true);
    }
  });
}

void Tray::setMenu(bool connected, std::vector<TrayNodeItem> items) {
  std::lock_guard lock(mu_);
  pendingConnected_ = connected;
  pendingItems_ = std::move(items);
  if (ready_) applyMenuLocked();
}

void Tray::setConnected(bool connected) {
  connected_ = connected;
  applyIcon();
}

void Tray::setProxyAddress(std::string address) {
  {
    std::lock_guard lock(iconMu_);
    proxyAddress_ = std::move(address);
  }
  applyIcon();
}

}  // namespace shell
