// tests/app/app_fixture.h
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/diagnostics.h"
#include "app/dispatcher.h"
#include "profiledb/temp_home.h"

namespace apptest {

using profiledb_test::readAll;
using profiledb_test::TempHome;
using profiledb_test::writeAll;

inline bool anyDiagnosticContains(std::string_view text) {
  for (const auto& l : app::localDiagnostics()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// What the page received during one call: the events, then the answer.
struct CallResult {
  std::vector<std::pair<std::string, boost::json::value>> events;  // name, payload
  bool ok = false;
  boost::json::value value;  // "v"
  std::string error;         // "e"
  std::string raw;           // the answer as sent

  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

// An App behind a Dispatcher, as the page sees it, with a private configuration folder.
class AppHarness {
 public:
  explicit AppHarness(app::App::Options options = {}, std::unique_ptr<profiledb::DB> db = nullptr)
      : dispatcher_([this](const std::string& m) { record(m); }) {
    if (!db) {
      auto opened = profiledb::Open();
      EXPECT_TRUE(opened) << opened.error().message();
      if (opened) db = std::move(*opened);
    }
    app_ = std::make_unique<app::App>(std::move(db), std::move(options));
    app::bindApp(dispatcher_, *app_);
    app_->startup(dispatcher_.shellContext([this] { ++hidden_; }));
  }

  app::App& app() { return *app_; }

  // The events delivered since the last call, waiting (up to timeout) until done(events)
  // holds; for what a connection series emits from its own thread.
  using Events = std::vector<std::pair<std::string, boost::json::value>>;
  Events eventsUntil(const std::function<bool(const Events&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    Events out;
    arrived_.wait_for(lock, timeout, [&] {
      out = parse();
      return done(out);
    });
    return out;
  }
  app::Dispatcher& dispatcher() { return dispatcher_; }
  int hiddenCount() const { return hidden_; }

  // One call; args is the JSON text of the argument list without brackets.
  CallResult call(const std::string& method, const std::string& args = "") {
    {
      std::lock_guard lock(mu_);
      messages_.clear();
    }
    dispatcher_.handle("{\"t\":\"call\",\"id\":7,\"m\":\"" + method + "\",\"a\":[" + args + "]}");
    dispatcher_.drain();
    std::lock_guard lock(mu_);
    CallResult r;
    for (const auto& m : messages_) {
      auto v = boost::json::parse(m).as_object();
      if (v.at("t") == "ev") {
        r.events.emplace_back(std::string(v.at("n").as_string()), v.at("p"));
      } else {
        EXPECT_EQ(v.at("id").as_int64(), 7) << m;
        r.raw = m;
        r.ok = v.at("ok").as_bool();
        if (r.ok) r.value = v.at("v");
        else r.error = std::string(v.at("e").as_string());
      }
    }
    return r;
  }

 private:
  void record(const std::string& m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
    }
    arrived_.notify_all();
  }
  Events parse() const {
    Events out;
    for (const auto& m : messages_) {
      auto v = boost::json::parse(m).as_object();
      if (v.at("t") == "ev") out.emplace_back(std::string(v.at("n").as_string()), v.at("p"));
    }
    return out;
  }

  std::condition_variable arrived_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  int hidden_ = 0;
  app::Dispatcher dispatcher_;
  std::unique_ptr<app::App> app_;
};

}  // namespace apptest
