// ostrell: the desktop program. The window shows the page bound to the application object;
// one instance runs, and a later start hands its arguments (a zr: link) to it.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/links.h"
#include "app/conversions.h"
#include "app/diagnostics.h"
#include "desktop_tray.h"
#include "common/json.h"
#include "common/text.h"
#include "desktop.h"
#include "platform.h"
#include "profiledb/store.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;

bool isSwitch(std::string_view arg, std::string_view name) {
  const std::string a = std::string(common::trimSpace(arg));
  if (a.size() != name.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != name[i]) return false;
  }
  return true;
}

// Links are recognised whatever the case of their scheme ("ZR://…" as some mailers write it).
std::string linkArgument(std::string arg) {
  std::string lower;
  for (char c : common::trimSpace(arg)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = arg.find_first_not_of(" \t\r\n");
  for (std::string_view prefix : {"vpn://zr:", "zr:"}) {
    if (lower.starts_with(prefix)) {
      for (std::size_t i = 0; i < prefix.size(); ++i) arg[at + i] = prefix[i];
      break;
    }
  }
  return arg;
}

std::vector<std::string> linkArguments(std::vector<std::string> args) {
  for (auto& a : args) a = linkArgument(std::move(a));
  return args;
}

bool launchedAtStartup(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (isSwitch(a, "--startup")) return true;
  }
  return false;
}

// Only web addresses go to the system browser.
bool webAddress(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

// OSTRELL_TEST_TRACE names a file that gets every bridge message, one a line, with its
// direction ("page " from the page, "shell " to it), so that tests can follow the bridge.
class Trace {
 public:
  Trace() {
    if (const char* p = std::getenv("OSTRELL_TEST_TRACE"); p && *p) out_.open(p, std::ios::app);
  }
  void line(std::string_view dir, std::string_view m) {
    if (!out_.is_open()) return;
    std::lock_guard lock(mu_);
    out_ << dir << m << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (app::App::runSystemProxyRestoreOnly(args, cli::desktopPorts())) return 0;

  // The start-up hook hides on "--startup" only where the tray can bring the window back.
  std::vector<std::string> appArgs;
  const bool startHidden = launchedAtStartup(args);
  for (const auto& a : args) {
    if (!isSwitch(a, "--startup")) appArgs.push_back(linkArgument(a));
  }

  desktop::Integration integration;
  integration.markAppRunning();

  Trace trace;
  std::atomic<shell::Window*> window{nullptr};
  std::unique_ptr<app::App> application;
  std::unique_ptr<app::Dispatcher> dispatcher;

  auto quitApp = [&] {
    app::quitting = true;
    if (auto* w = window.load()) w->quit();
  };
  auto emitShown = [&] {
    if (application) application->emit("zr:window-shown", "null");
  };

  shell::Hooks hooks;
  hooks.startup = [&](shell::Window& w) {
    // Only the first instance gets here: it owns the store.
    auto opened = profiledb::Open();
    std::unique_ptr<profiledb::DB> db;
    if (opened) db = std::move(*opened);
    else std::cerr << "profile store: " << opened.error().message() << " (changes will not be saved)" << std::endl;

    app::App::Options o;
    o.ports = cli::desktopPorts();
    o.ports.registerURLScheme = [&] { return integration.registerURLScheme(); };
    o.ports.migrateAutostart = [&] { integration.migrateAutostart(); };
    o.ports.quit = quitApp;
    desktop::installTray(o.ports, integration.trayBackend(),
                         {[&] { return application.get(); }, [&] { return dispatcher.get(); },
                          [&] {
                            if (auto* win = window.load()) win->unminimise();
                            emitShown();
                          },
                          quitApp, [&] { return integration.sessionEndWatcherRunning(); }});
    o.ports.openFileDialog = [&window](std::string_view title, std::string_view label,
                                       std::string_view pattern) -> common::Result<std::string> {
      auto* win = window.load();
      if (!win) return common::Error("file dialog: no window");
      return win->openFileDialog(std::string(title), std::string(label), std::string(pattern));
    };
    o.ports.startSessionEndWatcher = [&](std::function<void()> onEnd) {
      return integration.startSessionEndWatcher(std::move(onEnd), quitApp);
    };
    o.supportAutoReply = true;
    o.args = appArgs;
    if (startHidden && integration.canStartHidden()) o.args.push_back("--startup");
    application = std::make_unique<app::App>(std::move(db), std::move(o));
    window = &w;
    dispatcher = std::make_unique<app::Dispatcher>([&](const std::string& m) {
      trace.line("shell ", m);
      if (auto* win = window.load()) win->post(m);
    });
    app::bindApp(*dispatcher, *application);
    auto& d = *dispatcher;
    auto& a = *application;
    d.add("GetAutostart", [&integration](const boost::json::array&) -> common::Result<std::string> {
      return std::string(integration.autostartEnabled() ? "true" : "false");
    });
    d.add("SetAutostart", [&integration](const boost::json::array& x) -> common::Result<std::string> {
      if (x.empty() || !x[0].is_bool()) return common::Error("SetAutostart: a boolean is expected");
      if (auto st = integration.setAutostart(x[0].as_bool()); !st) return st.error();
      return std::string("null");
    });
    d.add("CloseToTray", [&a, &window](const boost::json::array&) -> common::Result<std::string> {
      a.SetCloseBehavior("tray");
      if (auto* win = window.load()) win->hide();
      return std::string("null");
    });
    d.add("CloseAndQuit", [&a, quitApp](const boost::json::array&) -> common::Result<std::string> {
      a.SetCloseBehavior("quit");
      a.Disconnect();
      quitApp();
      return std::string("null");
    });
    // The page's close button is the window's: the close behaviour decides (hide or quit).
    d.add("ShellQuit", [&a, quitApp](const boost::json::array&) -> common::Result<std::string> {
      if (!a.beforeClose()) quitApp();
      return std::string("null");
    });
    d.add("ShellStartDrag", [&window](const boost::json::array&) -> common::Result<std::string> {
      if (auto* win = window.load()) win->beginMove();
      return std::string("null");
    });
    d.add("ShellMinimise", [&window](const boost::json::array&) -> common::Result<std::string> {
      if (auto* win = window.load()) win->minimise();
      return std::string("null");
    });
    d.add("ShellOpenURL", [&window](const boost::json::array& x) -> common::Result<std::string> {
      if (x.empty() || !x[0].is_string()) return common::Error("ShellOpenURL: an address is expected");
      const std::string url(x[0].as_string());
      if (!webAddress(url)) return common::Errorf("not a web address: {}", url);
      if (auto* win = window.load()) {
        if (auto st = win->openURL(url); !st) return st.error();
      }
      return std::string("null");
    });
    application->startup(dispatcher->shellContext([&window, &trace] {
      trace.line("window ", "hidden");
      if (auto* win = window.load()) win->hide();
    }));
  };
  hooks.message = [&](std::string m) {
    trace.line("page ", m);
    if (dispatcher) dispatcher->handle(std::move(m));
  };
  hooks.beforeClose = [&] { return application && application->beforeClose(); };
  hooks.secondInstance = [&](std::vector<std::string> later) {
    if (auto* w = window.load()) {
      w->unminimise();
      emitShown();
      // A test hook: the window as drawn now, into the named file.
      if (std::getenv("OSTRELL_TEST_SNAPSHOTS")) {
        for (const auto& x : later) {
          if (x.starts_with("--test-snapshot=")) {
            // Written aside and renamed, so that the file appears whole.
            const std::string path = x.substr(16);
            w->snapshot(path + ".part", [path](common::Status st) {
              std::error_code ec;
              if (st) fs::rename(path + ".part", path, ec);
              std::cerr << "snapshot: " << (st ? (ec ? ec.message() : "written") : st.error().message()) << std::endl;
            });
          }
        }
      }
    }
    // A test hook: a bridge call as the page would make it (its answer is in the trace).
    if (std::getenv("OSTRELL_TEST_CALLS") && dispatcher) {
      for (const auto& x : later) {
        if (x.starts_with("--test-call=")) {
          trace.line("page ", x.substr(12));
          dispatcher->handle(x.substr(12));
        }
      }
    }
    if (auto req = app::launchLink(linkArguments(later)); req && application) {
      application->emit("zr:launch-link", app::encodeConnectRequest(*req));
    }
  };
  hooks.shutdown = [&] {
    window = nullptr;
    if (dispatcher) dispatcher->drain();
    if (application) application->shutdown();
  };

  shell::WindowOptions options;
  if (const char* id = std::getenv("OSTRELL_APP_ID"); id && *id) options.appID = id;
  bool handedOver = false;
  auto st = shell::run(options, std::move(hooks), args, &handedOver);
  // Events of the application's last moments still find the dispatcher.
  application.reset();
  dispatcher.reset();
  if (!st) {
    integration.reportFatal("Error: " + st.error().message());
    return 1;
  }
  return 0;
}
