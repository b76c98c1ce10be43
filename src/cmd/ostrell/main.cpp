// ostrell: the desktop program. The window shows the page bound to the application object;
// one instance runs, and a later start hands its arguments (a zr: link) to it.
#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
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
#include "platform.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/indicator_tray.h"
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

// A window hidden at start-up can only come back through a tray icon, and that needs a
// StatusNotifier watcher on the session bus.
bool trayHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

fs::path xdgDir(const char* env, const char* fallback) {
  if (const char* v = std::getenv(env); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / fallback;
}
fs::path autostartPath() { return xdgDir("XDG_CONFIG_HOME", ".config") / "autostart" / "ostrell.desktop"; }
fs::path schemeEntryPath() { return xdgDir("XDG_DATA_HOME", ".local/share") / "applications" / "ostrell-zr.desktop"; }

common::Status writeFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return common::Errorf("{}: cannot write", tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return common::Errorf("{}: {}", path.string(), ec.message());
  return {};
}

std::string exePath() { return platform::linuxos::currentExecutable().string(); }

std::string autostartEntry() {
  return "[Desktop Entry]\nType=Application\nName=Ostrell\nExec=" + platform::linuxos::desktopExec(exePath(), "--startup") +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// The zr scheme: a desktop entry that takes the link, made the default handler.
common::Status registerURLScheme() {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Ostrell\nExec=" +
                            platform::linuxos::desktopExec(exePath(), "") +
                            "%u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/zr;\n";
  if (auto st = writeFile(schemeEntryPath(), entry); !st) return st;
  gchar* err = nullptr;
  gint status = 0;
  const char* argv[] = {"xdg-mime", "default", "ostrell-zr.desktop", "x-scheme-handler/zr", nullptr};
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err,
                    &status, nullptr)) {
    g_free(err);
    return common::Error("xdg-mime cannot be started");
  }
  std::string text = err ? std::string(common::trimSpace(err)) : "";
  g_free(err);
  if (!g_spawn_check_wait_status(status, nullptr)) return common::Errorf("xdg-mime: {}", text.empty() ? "failed" : text);
  return {};
}

bool autostartEnabled() {
  std::error_code ec;
  return fs::is_regular_file(autostartPath(), ec);
}

common::Status setAutostart(bool on) {
  if (on) return writeFile(autostartPath(), autostartEntry());
  std::error_code ec;
  fs::remove(autostartPath(), ec);
  return {};
}

// A moved or updated executable keeps starting with the session.
void migrateAutostart() {
  if (!autostartEnabled()) return;
  if (auto st = setAutostart(true); !st) {
    app::appendLocalDiagnostic("autostart migration to Run key failed: {}", st.error().message());
  }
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

  Trace trace;
  std::atomic<shell::Window*> window{nullptr};
  std::unique_ptr<platform::linuxos::InstanceMark> mark;
  std::unique_ptr<platform::linuxos::SessionEndWatcher> watcher;
  std::unique_ptr<app::App> application;
  std::unique_ptr<app::Dispatcher> dispatcher;

  auto quitApp = [&] {
    app::quitting = true;
    if (auto* w = window.load()) w->quit();
  };
  std::function<void()> onSessionEnd;
  std::function<void()> endAndQuit = [&] {
    if (onSessionEnd) onSessionEnd();
    quitApp();
  };
  auto emitShown = [&] {
    if (application) application->emit("zr:window-shown", "null");
  };

  shell::Hooks hooks;
  hooks.startup = [&](shell::Window& w) {
    // Only the first instance gets here: it owns the running marker and the store.
    if (auto m = platform::linuxos::InstanceMark::acquire()) mark = std::move(*m);
    else app::appendLocalDiagnostic("app running marker not created: {}", m.error().message());
    auto opened = profiledb::Open();
    std::unique_ptr<profiledb::DB> db;
    if (opened) db = std::move(*opened);
    else std::cerr << "profile store: " << opened.error().message() << " (changes will not be saved)" << std::endl;

    app::App::Options o;
    o.ports = cli::desktopPorts();
    o.ports.registerURLScheme = registerURLScheme;
    o.ports.migrateAutostart = migrateAutostart;
    o.ports.quit = quitApp;
    desktop::installTray(o.ports, platform::linuxos::makeIndicatorTray("ostrell"),
                         {[&] { return application.get(); }, [&] { return dispatcher.get(); },
                          [&] {
                            if (auto* win = window.load()) win->unminimise();
                            emitShown();
                          },
                          quitApp, [&] { return watcher && watcher->running(); }});
    // A logout's SIGTERM or SIGHUP reaches the main loop through GLib (GTK's and WebKit's
    // threads do not keep them blocked, so a signalfd would miss them); logind's shutdown
    // notice comes through the watcher.
    o.ports.startSessionEndWatcher = [&](std::function<void()> onEnd) -> common::Status {
      onSessionEnd = onEnd;
      for (int sig : {SIGTERM, SIGHUP}) {
        g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_CONTINUE;
        }, &endAndQuit);
      }
      platform::linuxos::SessionEndWatcher::Options wo;
      wo.signals = false;
      auto started = platform::linuxos::SessionEndWatcher::start(std::move(onEnd), quitApp, wo);
      if (!started) return std::move(started).error();
      watcher = std::move(*started);
      return {};
    };
    o.supportAutoReply = true;
    o.args = appArgs;
    if (startHidden && trayHostPresent()) o.args.push_back("--startup");
    application = std::make_unique<app::App>(std::move(db), std::move(o));
    window = &w;
    dispatcher = std::make_unique<app::Dispatcher>([&](const std::string& m) {
      trace.line("shell ", m);
      if (auto* win = window.load()) win->post(m);
    });
    app::bindApp(*dispatcher, *application);
    auto& d = *dispatcher;
    auto& a = *application;
    d.add("GetAutostart", [](const boost::json::array&) -> common::Result<std::string> {
      return std::string(autostartEnabled() ? "true" : "false");
    });
    d.add("SetAutostart", [](const boost::json::array& x) -> common::Result<std::string> {
      if (x.empty() || !x[0].is_bool()) return common::Error("SetAutostart: a boolean is expected");
      if (auto st = setAutostart(x[0].as_bool()); !st) return st.error();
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
  watcher.reset();
  if (!st) {
    std::cerr << "Error: " << st.error().message() << std::endl;
    return 1;
  }
  return 0;
}
