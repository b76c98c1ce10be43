// src/app/dispatcher.h
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/ports.h"
#include "common/error.h"

namespace app {

class App;

// The bridge between the page and the application object. The page sends
//   {"t":"call","id":N,"m":"Method","a":[args]}
// and gets {"t":"ret","id":N,"ok":true,"v":result} or {"t":"ret","id":N,"ok":false,"e":"text"};
// events go out as {"t":"ev","n":"zr:status","p":payload}. Calls run on worker threads.
class Dispatcher {
 public:
  // One message to the page; called from any thread, never concurrently.
  using Send = std::function<void(const std::string& message)>;
  // A method: the call's arguments → the result as JSON text ("null" for none).
  using Method = std::function<common::Result<std::string>(const boost::json::array& args)>;

  explicit Dispatcher(Send send, std::size_t threads = 8);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void add(std::string name, Method method);

  // A message from the page. The answer is sent from a worker thread.
  void handle(std::string message);
  // Sends an event.
  void event(std::string_view name, std::string_view payloadJSON);
  // Waits until every call handed in so far has been answered.
  void drain();

  // The shell context that delivers the application's events through this dispatcher.
  std::shared_ptr<ShellContext> shellContext(std::function<void()> hideWindow = {});

 private:
  struct Pool;
  void run(const std::string& message);
  void send(const std::string& message);

  Send send_;
  std::mutex sendMu_;
  std::map<std::string, Method, std::less<>> methods_;
  std::unique_ptr<Pool> pool_;
};

// Every bound method of app, with the page's argument order and JSON forms.
void bindApp(Dispatcher& dispatcher, App& app);

}  // namespace app
