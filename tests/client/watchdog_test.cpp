// The liveness watchdog's decisions, tick by tick, over routes and times the test gives.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Watch = client::LivenessWatch;
using SysTime = Watch::SysTime;

// Scripted ticks are fed to a LivenessWatch, and each decision is compared with what its row
// expects. play builds one watch for a scenario from its reference route, so what the watch
// remembers carries from row to row and the order of rows matters. The rows hand in the times, so
// nothing has to wait. One test covers changes of route, the other silence and keep-alives.
const wintunnel::DefaultRoute kHome{7, "192.168.1.1", true};
const wintunnel::DefaultRoute kCafe{9, "10.0.0.1", true};
const wintunnel::DefaultRoute kNone{};

// Fields left at their defaults expect nothing: no keep-alive, no log line, no report.
struct Tick {
  std::chrono::seconds at;  // since the start
  wintunnel::DefaultRoute route;
  std::optional<std::chrono::seconds> lastRx;  // since the start; nullopt = never
  std::optional<std::chrono::seconds> lastTx;
  bool keepAlive = false;
  const char* log = nullptr;     // the line logged, if any
  const char* report = nullptr;  // the report, if any
};

void play(const char* name, const wintunnel::DefaultRoute& reference, const std::vector<Tick>& ticks) {
  // A base far from the epoch keeps a row's 0s distinct from SysTime{}.
  const SysTime t0 = SysTime{} + std::chrono::hours(500000);
  Watch w(reference);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const auto& t = ticks[i];
    Watch::Activity a;
    if (t.lastRx) a.lastReceive = t0 + *t.lastRx;
    if (t.lastTx) a.lastSend = t0 + *t.lastTx;
    auto got = w.tick(t.route, a, {2, 4, 17}, t0 + t.at);
    SCOPED_TRACE(std::string(name) + ", tick " + std::to_string(i));
    EXPECT_EQ(got.keepAlive, t.keepAlive);
    EXPECT_EQ(got.log.value_or(""), t.log ? t.log : "");
    EXPECT_EQ(got.report ? got.report->message() : "", t.report ? t.report : "");
    // Rows after a report are not run, so a report can only be expected in a scenario's last row.
    if (got.report) return;
  }
}

TEST(LivenessWatch, RouteChanges) {
  // A change must hold for two ticks in a row: each return to kHome starts the count again.
  play("one tick on another gateway and back", kHome,
       {{3s, kCafe, 2s, 2s}, {6s, kHome, 5s, 5s}, {9s, kCafe, 8s, 8s}, {12s, kHome, 11s, 11s}});
  play("two ticks on another gateway", kHome,
       {{3s, kCafe, 2s, 2s},
        {6s, kCafe, 5s, 5s, false, "Сеть сменилась (шлюз 10.0.0.1) — пересобираем туннель", "network path changed"}});
  play("the default route goes away", kHome,
       {{3s, kNone, {}, {}},
        {6s, kNone, {}, {}, false, "Сеть пропала (нет маршрута по умолчанию) — пересобираем туннель",
         "network path changed"}});
  // The interface counts as well as the gateway: 7 becomes 8 here, though the log line names just
  // the gateway.
  play("same gateway on another interface", kHome,
       {{3s, {8, "192.168.1.1", true}, {}, {}},
        {6s, {8, "192.168.1.1", true}, {}, {}, false, "Сеть сменилась (шлюз 192.168.1.1) — пересобираем туннель",
         "network path changed"}});
  // kCafe is adopted at 6s, so kHome at 15s is the first differing tick and 18s the second.
  play("no reference, then a route: it becomes the reference", kNone,
       {{3s, kNone, {}, {}}, {6s, kCafe, {}, {}}, {9s, kCafe, {}, {}}, {12s, kCafe, {}, {}},
        {15s, kHome, {}, {}},
        {18s, kHome, {}, {}, false, "Сеть сменилась (шлюз 192.168.1.1) — пересобираем туннель",
         "network path changed"}});
}

TEST(LivenessWatch, SilenceAndKeepAlives) {
  // Sends do not break the silence, which runs from the receive at 0s. The keep-alive at 12s puts
  // the next at 24s; another 12 s would end at 36s, so the report at 30s comes without one.
  play("keep-alive from 12 s of silence, then every 12 s, the report at 30 s", kHome,
       {{3s, kHome, 0s, 0s},
        {12s, kHome, 0s, 12s, true},
        {15s, kHome, 0s, 15s},
        {21s, kHome, 0s, 21s},
        {24s, kHome, 0s, 24s, true},
        {27s, kHome, 0s, 27s},
        {30s, kHome, 0s, 29s, false,
         "Туннель молчит 30s — переподключаемся (отправка 1s назад, лейны 2/4, пропущено датаграмм 17)",
         "data path silent for 30s"}});
  // At 27s the silence is 27 - 14 = 13 s, enough for a keep-alive but not for a report.
  play("an answer resets the silence", kHome,
       {{12s, kHome, 0s, 12s, true}, {15s, kHome, 14s, 15s}, {27s, kHome, 14s, 27s, true}});
  play("never active: never silent", kHome, {{3s, kHome, {}, {}}, {60s, kHome, {}, {}}, {600s, kHome, {}, {}}});
  play("sent but never received: 31 s silent at the first tick", kHome,
       {{3s, kHome, {}, 2s, true,
         "Туннель молчит 31s — переподключаемся (отправка 1s назад, лейны 2/4, пропущено датаграмм 17)",
         "data path silent for 31s"}});
  play("silence rounded to whole seconds", kHome,
       {{31s, kHome, 0s, 31s, true,
         "Туннель молчит 31s — переподключаемся (отправка 0s назад, лейны 2/4, пропущено датаграмм 17)",
         "data path silent for 31s"}});
  // At 31s the silence is already past the 30 s limit, but kCafe is a first differing tick, so
  // neither a keep-alive nor a report is due until the route is back.
  play("a changing route skips the silence check for that tick", kHome,
       {{31s, kCafe, 0s, 31s}, {34s, kHome, 0s, 34s, true,
         "Туннель молчит 34s — переподключаемся (отправка 0s назад, лейны 2/4, пропущено датаграмм 17)",
         "data path silent for 34s"}});
}

}  // namespace
