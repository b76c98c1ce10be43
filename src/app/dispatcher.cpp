// src/app/dispatcher.cpp
#include "app/dispatcher.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <condition_variable>

#include "common/json.h"
#include "common/text.h"

namespace app {
namespace {

namespace json = boost::json;

// The id of a call whose JSON does not parse, when its text still shows one, so that the
// page's pending call is answered instead of left waiting; 0 otherwise.
std::int64_t salvageID(std::string_view text) {
  // A plain text search, since there is no parsed value to ask: a message cut off after {"id":7,
  // still yields 7.
  const auto key = text.find("\"id\"");
  if (key == std::string_view::npos) return 0;
  std::size_t i = key + 4;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != ':') return 0;
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  std::int64_t id = 0;
  // Stops at the first character that is not a digit. A quoted or overflowing number sets ec and
  // ends as 0.
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), id);
  if (ec != std::errc() || end == text.data() + i) return 0;
  return id;
}

// Every method of the page's API, bound or not: one that this build does not bind yet answers
// that it is not available instead of being unknown.
bool isPageMethod(std::string_view name) {
  static constexpr std::string_view kMethods[] = {
      "InitialState", "OnWiFi", "ExternalIP", "PingServer", "PingNodes", "SaveProfile", "RefreshProfile",
      "DeleteProfile", "SelectNode", "UpdateRouting", "Connect", "Disconnect", "GetConnectionMode",
      "SetConnectionMode", "GetKillSwitch", "SetKillSwitch", "GetCloseBehavior", "SetCloseBehavior",
      "GetProxyStatus", "GetAutostart", "SetAutostart", "CloseToTray", "CloseAndQuit", "SetTrayMenu",
      "FetchSupportMessages", "SendSupportMessage", "FetchNews", "TunnelDiagnostics", "ResetTunnelDiagnostics",
      "ReportUIStall", "ListInstalledApps", "PickSplitApp", "CheckWindowsUpdate", "CheckWindowsUpdateAuto",
      "StartWindowsUpdate", "ShellMinimise", "ShellQuit", "ShellOpenURL", "ShellStartDrag"};
  for (const auto m : kMethods) {
    if (m == name) return true;
  }
  return false;
}

// The value goes in as it is because methods already return JSON text; the error is plain text and
// must be quoted.
std::string answer(std::int64_t id, const common::Result<std::string>& r) {
  std::string out = "{\"t\":\"ret\",\"id\":" + std::to_string(id);
  if (r) return out + ",\"ok\":true,\"v\":" + *r + "}";
  return out + ",\"ok\":false,\"e\":" + common::jsonQuote(r.error().message()) + "}";
}

// Holds a plain reference to the dispatcher, so the context must not be used after the dispatcher
// is gone.
class DispatcherContext : public ShellContext {
 public:
  DispatcherContext(Dispatcher& d, std::function<void()> hide) : d_(d), hide_(std::move(hide)) {}
  void emitEvent(std::string_view name, std::string_view payloadJSON) override { d_.event(name, payloadJSON); }
  void hideWindow() override {
    if (hide_) hide_();
  }

 private:
  Dispatcher& d_;
  std::function<void()> hide_;
};

}  // namespace

struct Dispatcher::Pool {
  explicit Pool(std::size_t n) : threads(n) {}
  boost::asio::thread_pool threads;
  std::mutex mu;
  std::condition_variable idle;
  // Calls queued or running, guarded by mu; drain waits for it to reach zero.
  std::size_t pending = 0;
};

Dispatcher::Dispatcher(Send send, std::size_t threads)
    : send_(std::move(send)), pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

// Draining lets the accepted calls finish. The join is still needed, as the last worker may be
// inside its lambda, using mu and idle, when drain returns.
Dispatcher::~Dispatcher() {
  drain();
  pool_->threads.join();
}

// A repeated name replaces the earlier method. Workers read the map without a lock, so
// registration has to be finished before the first handle().
void Dispatcher::add(std::string name, Method method) { methods_[std::move(name)] = std::move(method); }

// The lock is held during the callback so that messages from different workers do not overlap. A
// callback that sent something through this dispatcher itself would deadlock.
void Dispatcher::send(const std::string& message) {
  std::lock_guard lock(sendMu_);
  if (send_) send_(message);
}

void Dispatcher::event(std::string_view name, std::string_view payloadJSON) {
  // The payload is inserted unquoted, so it must be JSON already; an empty one becomes null to
  // keep the message well formed.
  send("{\"t\":\"ev\",\"n\":" + common::jsonQuote(name) + ",\"p\":" +
       std::string(payloadJSON.empty() ? std::string_view("null") : payloadJSON) + "}");
}

void Dispatcher::handle(std::string message) {
  {
    std::lock_guard lock(pool_->mu);
    // Counted before posting, so a drain() right after handle() already waits for this call.
    ++pool_->pending;
  }
  boost::asio::post(pool_->threads, [this, m = std::move(message)] {
    run(m);
    std::lock_guard lock(pool_->mu);
    if (--pool_->pending == 0) pool_->idle.notify_all();
  });
}

// Must not be called from a bound method: that method's own call is still pending, so the wait
// would not end.
void Dispatcher::drain() {
  std::unique_lock lock(pool_->mu);
  pool_->idle.wait(lock, [&] { return pool_->pending == 0; });
}

void Dispatcher::run(const std::string& message) {
  std::int64_t id = 0;
  boost::system::error_code ec;
  const json::value v = json::parse(message, ec);
  if (ec) {
    send(answer(salvageID(message), common::Errorf("malformed call: {}", ec.message())));
    return;
  }
  const json::object* call = v.if_object();
  if (call == nullptr) {
    send(answer(id, common::Error("malformed call: not an object")));
    return;
  }
  if (const auto* idv = call->if_contains("id")) {
    if (idv->is_int64()) id = idv->get_int64();
    else if (idv->is_uint64() && idv->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      id = static_cast<std::int64_t>(idv->get_uint64());
    else {
      send(answer(0, common::Error("malformed call: \"id\" must be an integer")));
      return;
    }
  }
  const auto* t = call->if_contains("t");
  if (t == nullptr || !t->is_string() || t->get_string() != "call") {
    send(answer(id, common::Error("malformed call: \"t\" must be \"call\"")));
    return;
  }
  const auto* m = call->if_contains("m");
  if (m == nullptr || !m->is_string()) {
    send(answer(id, common::Error("malformed call: \"m\" must be a method name")));
    return;
  }
  static const json::array kNoArgs;
  const json::array* args = &kNoArgs;
  if (const auto* a = call->if_contains("a"); a != nullptr && !a->is_null()) {
    args = a->if_array();
    if (args == nullptr) {
      send(answer(id, common::Error("malformed call: \"a\" must be an array")));
      return;
    }
  }
  const std::string_view name(m->get_string().data(), m->get_string().size());
  const auto it = methods_.find(name);
  if (it == methods_.end()) {
    if (isPageMethod(name)) {
      send(answer(id, common::Errorf("{} is not available in this build", name)));
    } else {
      send(answer(id, common::Errorf("unknown method {}", common::quote(name))));
    }
    return;
  }
  common::Result<std::string> r = common::Error("method did not run");
  try {
    r = it->second(*args);
  } catch (const std::exception& e) {
    r = common::Error(e.what());
  } catch (...) {
    r = common::Error("method failed");
  }
  send(answer(id, r));
}

std::shared_ptr<ShellContext> Dispatcher::shellContext(std::function<void()> hideWindow) {
  return std::make_shared<DispatcherContext>(*this, std::move(hideWindow));
}

}  // namespace app
