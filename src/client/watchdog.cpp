// src/client/watchdog.cpp
#include "client/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"
#include "common/text.h"

namespace client {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

// Watches a running session and ends it when the default route changes or the tunnel stops
// receiving. The decisions sit in a class that does no I/O and takes the clock as an argument, so
// they depend only on the values passed in. The coroutine around it reads the route, activity
// times and counters on each tick, passes them in and carries out the answer: ping, log or report.
// The first route it reads becomes the reference for later comparisons.
constexpr auto kNeverReceived = seconds(31);

std::string wholeSeconds(std::chrono::system_clock::duration d) {
  return common::formatDuration(std::chrono::round<seconds>(d));
}

// A missing current route counts as different whatever its other fields hold. The caller makes
// sure that ref itself is present.
bool routeDiffers(const wintunnel::DefaultRoute& ref, const wintunnel::DefaultRoute& cur) {
  return !cur.present || cur.luid != ref.luid || cur.gateway != ref.gateway;
}

}  // namespace

LivenessWatch::LivenessWatch(const wintunnel::DefaultRoute& reference) : reference_(reference) {}

LivenessWatch::Action LivenessWatch::tick(const wintunnel::DefaultRoute& current, const Activity& activity,
                                          const Counters& counters, SysTime now) {
  Action a;
  if (!reference_.present) {
    // With no route at the start, the first one to appear becomes the reference and is not taken
    // for a change.
    if (current.present) reference_ = current;
  } else if (routeDiffers(reference_, current)) {
    // A change must show on two ticks in a row, about 3 s apart, so a brief flap does not end the
    // session. The first differing tick also skips the silence checks; one matching tick resets
    // the count.
    if (++changes_ < 2) return a;
    a.log = current.present
                ? fmt::format("Сеть сменилась (шлюз {}) — пересобираем туннель", current.gateway)
                : std::string("Сеть пропала (нет маршрута по умолчанию) — пересобираем туннель");
    a.report = common::Error("network path changed");
    return a;
  }
  changes_ = 0;

  const SysTime zero{};
  // With nothing sent or received yet there is no silence to judge.
  if (activity.lastReceive == zero && activity.lastSend == zero) return a;
  // If something was sent but nothing ever received, silence is taken as 31 s. That exceeds both
  // the 12 s and 30 s limits, so this same tick asks for a keepalive and reports the session dead.
  const auto silence = activity.lastReceive == zero ? std::chrono::duration_cast<std::chrono::system_clock::duration>(kNeverReceived)
                                                    : now - activity.lastReceive;
  if (silence < kKeepAliveAfter) return a;
  // Limits keepalives to one per 12 s. With 3 s ticks and no answer they go out at about 12 and 24
  // s of silence, and the report follows at about 30 s.
  if (lastKeepAlive_ == zero || now - lastKeepAlive_ >= kKeepAliveAfter) {
    a.keepAlive = true;
    lastKeepAlive_ = now;
  }
  if (silence < kSilentAfter) return a;
  const auto sinceSend = activity.lastSend == zero ? std::chrono::duration_cast<std::chrono::system_clock::duration>(kNeverReceived)
                                                   : now - activity.lastSend;
  a.log = fmt::format("Туннель молчит {} — переподключаемся (отправка {} назад, лейны {}/{}, пропущено датаграмм {})",
                      wholeSeconds(silence), wholeSeconds(sinceSend), counters.liveLanes, counters.dataLanes,
                      counters.badFrames);
  a.report = common::Errorf("data path silent for {}", wholeSeconds(silence));
  return a;
}

asio::awaitable<void> tunnelLivenessWatchdog(std::stop_token stop, std::shared_ptr<zr::Session> session,
                                             EventFunc event, ReportQueue& reports, RouteReader readRoute) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The stop callback may run on any thread; the timer is only touched on our executor.
  std::stop_callback onStop(stop, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });

  const auto reference = co_await common::offload([readRoute] { return readRoute(); });
  LivenessWatch watch(reference);
  auto next = std::chrono::steady_clock::now() + kWatchdogTick;
  for (;;) {
    // Checked on our executor right before waiting, so a stop posted later cancels the wait.
    if (stop.stop_requested()) co_return;
    timer->expires_at(next);
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stop.stop_requested()) co_return;
    next += kWatchdogTick;
    const auto current = co_await common::offload([readRoute] { return readRoute(); });
    if (stop.stop_requested()) co_return;
    const auto [rx, tx] = session->DataActivity();
    const LivenessWatch::Counters counters{session->LiveLanes(), session->DataLanes(), session->UDPBadFrames()};
    auto action = watch.tick(current, {rx, tx}, counters, std::chrono::system_clock::now());
    // Sent on a task of its own: a write the node does not take must never stop the ticks.
    if (action.keepAlive) asio::co_spawn(session->executor(), session->Ping(), asio::detached);
    if (action.log) logEvent(event, "{}", *action.log);
    if (action.report) {
      reports.offer(std::move(*action.report));
      (void)session->Close();
      co_return;
    }
  }
}

}  // namespace client
