// src/platform/linux/indicator_tray.cpp
#include "platform/linux/indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/menuitem.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace platform::linuxos {
namespace {

namespace fs = std::filesystem;
using shell::Bytes;

GdkPixbuf* pixbufFromPNG(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// The largest image of an ICO file: the host scales it to the panel.
std::span<const std::uint8_t> largestImage(const Bytes& ico) {
  std::span<const std::uint8_t> best;
  int width = 0;
  for (const auto& e : shell::icoEntries(ico)) {
    if (e.width > width) {
      width = e.width;
      best = e.data;
    }
  }
  return best;
}

class IndicatorTray : public shell::TrayBackend, public std::enable_shared_from_this<IndicatorTray> {
 public:
  explicit IndicatorTray(std::string id) : id_(std::move(id)) {}

  ~IndicatorTray() override {
    for (auto& [id, n] : nodes_) {
      if (n.icon) g_object_unref(n.icon);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void run(std::function<void()> ready) override {
    post([this, ready = std::move(ready)] {
      if (quitting()) return;
      create();
      ready();
      // Every item exists now: the menu goes out over D-Bus once, whole.
      post([this] { attachMenu(); });
    });
    std::unique_lock lock(runMu_);
    runCv_.wait(lock, [&] { return quit_; });
  }

  void quit() override {
    {
      std::lock_guard lock(runMu_);
      quit_ = true;
    }
    runCv_.notify_all();
    post([this] {
      if (!indicator_) return;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    });
  }

  void setIcon(const Bytes& ico) override {
    post([this, ico] {
      const std::string name = iconFile(largestImage(ico));
      if (indicator_ && !name.empty()) app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
    });
  }
  void setTooltip(const std::string& text) override {
    // A StatusNotifier item's title is what hosts show on hover.
    post([this, text] {
      tooltip_ = text;
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }
  // A click on an indicator opens its menu; the secondary activation (a middle click) does
  // what the item marked as the icon's action does.
  void onLeftClick(std::function<void()>) override {}

  Item add(ItemSpec spec) override {
    const Item id = next_++;
    post([this, id, spec = std::move(spec)]() mutable { build(id, std::move(spec)); });
    return id;
  }
  void setTitle(Item item, const std::string& title) override {
    post([this, item, title] {
      if (auto* n = find(item); n && n->label) gtk_label_set_text(GTK_LABEL(n->label), title.c_str());
    });
  }
  void setChecked(Item item, bool checked) override {
    post([this, item, checked] {
      auto* n = find(item);
      if (!n || !GTK_IS_CHECK_MENU_ITEM(n->widget)) return;
      n->checked = checked;
      setActiveQuietly(*n, checked);
    });
  }
  void setItemIcon(Item item, const Bytes& ico) override {
    post([this, item, ico] {
      auto* n = find(item);
      if (!n) return;
      const auto entries = shell::icoEntries(ico);
      GdkPixbuf* pix = entries.empty() ? nullptr : pixbufFromPNG(entries.front().data);
      if (!pix) return;
      if (n->icon) g_object_unref(n->icon);
      n->icon = pix;
      if (n->image) gtk_image_set_from_pixbuf(GTK_IMAGE(n->image), pix);
      exportIcon(*n);
    });
  }
  void setVisible(Item item, bool visible) override {
    post([this, item, visible] {
      if (auto* n = find(item)) gtk_widget_set_visible(n->widget, visible);
    });
  }

 private:
  struct Node {
    GtkWidget* widget = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* image = nullptr;
    GtkWidget* submenu = nullptr;
    GdkPixbuf* icon = nullptr;
    gulong handler = 0;
    bool checked = false;
    std::function<void()> clicked;
  };

  bool quitting() {
    std::lock_guard lock(runMu_);
    return quit_;
  }

  // Work for the GTK main thread, done in the order it was asked for.
  void post(std::function<void()> f) {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(f));
    if (scheduled_) return;
    scheduled_ = true;
    auto* self = new std::weak_ptr<IndicatorTray>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<IndicatorTray>*>(d)->lock()) s->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer d) { delete static_cast<std::weak_ptr<IndicatorTray>*>(d); });
  }
  void drain() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(queueMu_);
        if (queue_.empty()) {
          scheduled_ = false;
          return;
        }
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

  Node* find(Item item) {
    auto it = nodes_.find(item);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  void create() {
    dir_ = fs::path(g_get_user_runtime_dir()) / ("ostrell-tray-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fs::permissions(dir_, fs::perms::owner_all, ec);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new_with_path(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             dir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The file named after its content, so that a changed icon is a new name for the host.
  std::string iconFile(std::span<const std::uint8_t> png) {
    if (png.empty() || dir_.empty()) return "";
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : png) h = (h ^ b) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "ostrell-%016llx", static_cast<unsigned long long>(h));
    const fs::path path = dir_ / (std::string(name) + ".png");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      const fs::path tmp = path.string() + ".tmp";
      std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                  static_cast<std::streamsize>(png.size()));
      fs::rename(tmp, path, ec);
      if (ec) return "";
    }
    return name;
  }

  void build(Item id, ItemSpec spec) {
    if (!menu_) return;
    Node n;
    switch (spec.kind) {
      case Kind::Separator:
        n.widget = gtk_separator_menu_item_new();
        break;
      case Kind::Check: {
        // A check mark and a flag in one item: a box with the picture and the text.
        n.widget = gtk_check_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        n.image = gtk_image_new();
        n.label = gtk_label_new(spec.title.c_str());
        gtk_box_pack_start(GTK_BOX(box), n.image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), n.label, FALSE, FALSE, 0);
        gtk_widget_show_all(box);
        gtk_container_add(GTK_CONTAINER(n.widget), box);
        break;
      }
      default:
        n.widget = gtk_menu_item_new_with_label(spec.title.c_str());
        n.label = gtk_bin_get_child(GTK_BIN(n.widget));
        break;
    }
    if (!spec.tooltip.empty()) gtk_widget_set_tooltip_text(n.widget, spec.tooltip.c_str());
    if (spec.kind == Kind::Submenu) {
      n.submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(n.widget), n.submenu);
    }
    n.clicked = std::move(spec.clicked);
    if (spec.kind != Kind::Separator && spec.kind != Kind::Submenu) {
      n.handler = g_signal_connect_data(
          n.widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
            auto* c = static_cast<Click*>(d);
            c->self->activated(c->item);
          }),
          new Click{this, id}, +[](gpointer d, GClosure*) { delete static_cast<Click*>(d); }, GConnectFlags{});
    }
    GtkWidget* parent = menu_;
    if (auto* p = find(spec.parent); p && p->submenu) parent = p->submenu;
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), n.widget);
    gtk_widget_set_visible(n.widget, spec.visible);
    if (spec.iconAction) iconAction_ = n.widget;
    nodes_.emplace(id, std::move(n));
  }

  struct Click {
    IndicatorTray* self;
    Item item;
  };

  // A user's activation. A check item's mark shows the page's state, not the click: the
  // page answers the click with the new state.
  void activated(Item item) {
    auto* n = find(item);
    if (!n) return;
    if (GTK_IS_CHECK_MENU_ITEM(n->widget)) setActiveQuietly(*n, n->checked);
    if (n->clicked) n->clicked();
  }

  void setActiveQuietly(Node& n, bool on) {
    g_signal_handler_block(n.widget, n.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n.widget), on);
    g_signal_handler_unblock(n.widget, n.handler);
  }

  // The menu exported over D-Bus carries the picture itself (a check item has no image of
  // its own there).
  void exportIcon(Node& n) {
    if (!attached_ || !n.icon) return;
    if (auto* mi = dbusmenu_gtk_parse_get_cached_item(n.widget)) {
      dbusmenu_menuitem_property_set_image(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA, n.icon);
    }
  }

  void attachMenu() {
    if (!indicator_ || attached_) return;
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (iconAction_) app_indicator_set_secondary_activate_target(indicator_, iconAction_);
    attached_ = true;
    for (auto& [id, n] : nodes_) exportIcon(n);
  }

  std::string id_;
  std::mutex queueMu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::atomic<Item> next_{1};

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool quit_ = false;

  // The main thread's.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool attached_ = false;
  GtkWidget* iconAction_ = nullptr;
  fs::path dir_;
  std::string tooltip_;
  std::map<Item, Node> nodes_;
};

}  // namespace

std::shared_ptr<shell::TrayBackend> makeIndicatorTray(std::string id) {
  return std::make_shared<IndicatorTray>(std::move(id));
}

}  // namespace platform::linuxos
