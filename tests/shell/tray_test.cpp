// The tray's state and menu over a backend that records what it is told, as a platform's
// tray library would draw it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "shell/tray.h"
#include "shell/tray_flags.h"

namespace {

using shell::TrayBackend;

class RecordingBackend : public TrayBackend {
 public:
  struct Entry {
    ItemSpec spec;
    bool checked = false;
    shell::Bytes icon;
  };

  void run(std::function<void()> ready) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return go_ || quit_; });
      if (quit_) return;
    }
    ready();
    std::unique_lock lock(mu_);
    readyDone_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return quit_; });
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void setIcon(const shell::Bytes& ico) override {
    std::lock_guard lock(mu_);
    icon = ico;
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip = text;
  }
  void onLeftClick(std::function<void()> clicked) override { leftClick = std::move(clicked); }
  Item add(ItemSpec spec) override {
    std::lock_guard lock(mu_);
    entries.push_back({std::move(spec)});
    return static_cast<Item>(entries.size());
  }
  void setTitle(Item item, const std::string& title) override {
    if (failTitles) throw std::runtime_error("no title today");
    std::lock_guard lock(mu_);
    at(item).spec.title = title;
  }
  void setChecked(Item item, bool checked) override {
    std::lock_guard lock(mu_);
    at(item).checked = checked;
  }
  void setItemIcon(Item item, const shell::Bytes& ico) override {
    std::lock_guard lock(mu_);
    at(item).icon = ico;
  }
  void setVisible(Item item, bool visible) override {
    std::lock_guard lock(mu_);
    at(item).spec.visible = visible;
  }

  // Lets run() call ready and waits until the menu is built.
  void becomeReady() {
    std::unique_lock lock(mu_);
    go_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return readyDone_; });
  }
  Entry& at(Item item) { return entries.at(static_cast<std::size_t>(item - 1)); }
  // The top-level entries and the node slots, as a person reads them.
  std::vector<std::string> topTitles() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.spec.parent != kRoot) continue;
      out.push_back(e.spec.kind == Kind::Separator ? "---" : e.spec.title + (e.spec.visible ? "" : " (hidden)"));
    }
    return out;
  }
  std::vector<const Entry*> slots() {
    std::vector<const Entry*> out;
    for (const auto& e : entries) {
      if (e.spec.parent != kRoot) out.push_back(&e);
    }
    return out;
  }
  const Entry* titled(std::string_view t) {
    for (const auto& e : entries) {
      if (e.spec.title == t) return &e;
    }
    return nullptr;
  }

  std::vector<Entry> entries;
  shell::Bytes icon;
  std::string tooltip;
  std::function<void()> leftClick;
  std::atomic<bool> failTitles{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, quit_ = false, readyDone_ = false;
};

struct Fixture {
  Fixture() {
    tray = std::make_unique<shell::Tray>(backend, shell::Tray::Hooks{
        .emit = [this](std::string_view n, std::string_view p) {
          std::lock_guard lock(mu);
          events.emplace_back(std::string(n) + " " + std::string(p));
        },
        .showWindow = [this] { ++shown; },
        .quit = [this] { ++quits; },
        .exited = [this] { ++exits; },
    });
    tray->start();
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> shown{0}, quits{0}, exits{0};
  std::unique_ptr<shell::Tray> tray;
};

std::vector<shell::TrayNodeItem> nodes(int n, int selected) {
  std::vector<shell::TrayNodeItem> out{{"auto", "Автовыбор", selected == 0}};
  for (int i = 1; i < n; ++i) {
    out.push_back({"n" + std::to_string(i), "\U0001F1F3\U0001F1F1 · City " + std::to_string(i), selected == i});
  }
  return out;
}

TEST(Tray, MenuAndIconAtReady) {
  Fixture f;
  f.backend->becomeReady();
  EXPECT_EQ(f.backend->topTitles(),
            (std::vector<std::string>{"Подключить", "---", "Узлы (hidden)", "---", "Показать", "---", "Выход"}));
  EXPECT_EQ(f.backend->titled("Подключить")->spec.tooltip, "Подключить или отключить VPN");
  EXPECT_EQ(f.backend->titled("Узлы")->spec.tooltip, "Выбор узла");
  EXPECT_EQ(f.backend->titled("Показать")->spec.tooltip, "Показать окно");
  EXPECT_EQ(f.backend->titled("Выход")->spec.tooltip, "Выйти из приложения");
  const auto slots = f.backend->slots();
  ASSERT_EQ(slots.size(), 16u);
  for (const auto* s : slots) {
    EXPECT_EQ(s->spec.kind, TrayBackend::Kind::Check);
    EXPECT_FALSE(s->spec.visible);
  }
  EXPECT_EQ(f.backend->icon, shell::trayIconICO(false));
  EXPECT_EQ(f.backend->tooltip, "Ostrell");

  f.backend->leftClick();
  f.backend->titled("Показать")->spec.clicked();
  EXPECT_EQ(f.shown, 2);
  f.backend->titled("Подключить")->spec.clicked();
  EXPECT_EQ(f.takeEvents(), std::vector<std::string>{"zr:tray-toggle null"});
  f.backend->titled("Выход")->spec.clicked();
  EXPECT_EQ(f.quits, 1);
  EXPECT_EQ(f.exits, 1) << "quitting through the tray takes the tray down";
}

TEST(Tray, MenuGivenBeforeReadyIsShownAtReady) {
  Fixture f;
  f.tray->setMenu(true, nodes(3, 2));
  f.tray->setConnected(true);
  f.tray->setProxyAddress("127.0.0.1:1080");
  EXPECT_TRUE(f.backend->entries.empty()) << "nothing is drawn before the tray is ready";
  EXPECT_TRUE(f.backend->tooltip.empty());
  f.backend->becomeReady();
  EXPECT_EQ(f.backend->topTitles()[0], "Отключить");
  EXPECT_EQ(f.backend->topTitles()[2], "Узлы");
  const auto slots = f.backend->slots();
  EXPECT_EQ(slots[0]->spec.title, "Автовыбор");
  EXPECT_EQ(slots[2]->spec.title, "City 2");
  EXPECT_TRUE(slots[2]->checked);
  EXPECT_FALSE(slots[1]->checked);
  EXPECT_TRUE(slots[2]->spec.visible);
  EXPECT_FALSE(slots[3]->spec.visible);
  EXPECT_EQ(f.backend->icon, shell::trayIconICO(true));
  EXPECT_EQ(f.backend->tooltip, "Ostrell — подключено\nПрокси: 127.0.0.1:1080");
  EXPECT_TRUE(f.takeEvents().empty()) << "building and applying the menu is no click";
}

TEST(Tray, SixteenSlotsFlagsAndClicks) {
  Fixture f;
  f.backend->becomeReady();
  f.tray->setMenu(false, nodes(17, 5));
  auto slots = f.backend->slots();
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_TRUE(slots[i]->spec.visible) << i;
    EXPECT_EQ(slots[i]->checked, i == 5) << i;
  }
  EXPECT_EQ(slots[15]->spec.title, "City 15") << "the 17th node (City 16) has no slot";
  EXPECT_TRUE(slots[0]->icon.empty()) << "no flag in the automatic choice's name";
  EXPECT_EQ(slots[1]->icon, *shell::nodeFlagICO("\U0001F1F3\U0001F1F1"));
  EXPECT_TRUE(f.takeEvents().empty());

  slots[7]->spec.clicked();
  EXPECT_EQ(f.takeEvents(), std::vector<std::string>{R"(zr:tray-select-node {"nodeId":"n7"})"});

  // A shorter list: the slots beyond it hide and forget their node; a flag stays drawn
  // for a name without one.
  f.tray->setMenu(false, {{"x1", "", false}, {"\"q\"", "Plain name", true}});
  slots = f.backend->slots();
  EXPECT_EQ(slots[0]->spec.title, "x1") << "an empty name shows the id";
  EXPECT_EQ(slots[1]->icon, *shell::nodeFlagICO("\U0001F1F3\U0001F1F1"));
  EXPECT_FALSE(slots[7]->spec.visible);
  slots[7]->spec.clicked();
  EXPECT_TRUE(f.takeEvents().empty()) << "a cleared slot emits nothing";
  slots[1]->spec.clicked();
  EXPECT_EQ(f.takeEvents(), std::vector<std::string>{R"(zr:tray-select-node {"nodeId":"\"q\""})"});

  f.tray->setMenu(false, {});
  EXPECT_FALSE(f.backend->titled("Узлы")->spec.visible);
}

TEST(Tray, IconAndTooltipFollowTheState) {
  Fixture f;
  f.backend->becomeReady();
  struct Step {
    bool connected;
    const char* proxy;
    const char* tooltip;
  };
  const Step steps[] = {
      {true, "", "Ostrell — подключено"},
      {true, "127.0.0.1:1085", "Ostrell — подключено\nПрокси: 127.0.0.1:1085"},
      {false, "127.0.0.1:1085", "Ostrell\nПрокси: 127.0.0.1:1085"},
      {false, "", "Ostrell"},
  };
  for (const auto& s : steps) {
    f.tray->setConnected(s.connected);
    f.tray->setProxyAddress(s.proxy);
    EXPECT_EQ(f.backend->tooltip, s.tooltip);
    EXPECT_EQ(f.backend->icon, shell::trayIconICO(s.connected));
  }
}

TEST(Tray, FailuresAreRecoveredAndLogged) {
  Fixture f;
  f.backend->becomeReady();
  f.backend->failTitles = true;
  f.tray->setMenu(true, nodes(2, 0));
  EXPECT_EQ(f.takeEvents(), std::vector<std::string>{R"(zr:log "tray apply recovered: no title today")"});
  f.backend->failTitles = false;
  f.tray->setMenu(true, nodes(2, 0));
  EXPECT_EQ(f.backend->topTitles()[0], "Отключить") << "the next update works";
}

TEST(Tray, StopsOnceAndReportsTheExit) {
  Fixture f;
  f.backend->becomeReady();
  f.tray->stop();
  EXPECT_EQ(f.exits, 1) << "stop returns once the exit notification has run";
  f.tray->stop();
  f.tray.reset();
  EXPECT_EQ(f.exits, 1);
}

TEST(Tray, DecodesThePagesArguments) {
  const auto ok = shell::decodeTrayMenu(boost::json::parse(
      R"([true,[{"id":"auto","name":"Авто","selected":true},{"id":"n1","name":"x"}]])").as_array());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->first);
  ASSERT_EQ(ok->second.size(), 2u);
  EXPECT_EQ(ok->second[0].ID, "auto");
  EXPECT_EQ(ok->second[0].Name, "Авто");
  EXPECT_TRUE(ok->second[0].Selected);
  EXPECT_FALSE(ok->second[1].Selected);
  EXPECT_TRUE(shell::decodeTrayMenu(boost::json::parse("[false,null]").as_array()));
  for (const char* bad : {"[]", "[1,[]]", "[true,{}]", "[true,[3]]"}) {
    EXPECT_FALSE(shell::decodeTrayMenu(boost::json::parse(bad).as_array())) << bad;
  }
}

}  // namespace
