// Desktop integration on Linux: XDG desktop entries for the zr scheme and the autostart, the
// running marker as a lock file, the session's end through signals and logind.
#include "desktop.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/diagnostics.h"
#include "common/text.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/indicator_tray.h"

namespace desktop {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

struct Integration::State {
  std::unique_ptr<platform::linuxos::InstanceMark> mark;
  std::unique_ptr<platform::linuxos::SessionEndWatcher> watcher;
  std::function<void()> endAndQuit;
};

Integration::Integration() : s_(std::make_unique<State>()) {}
Integration::~Integration() = default;

void Integration::markAppRunning() {
  if (auto m = platform::linuxos::InstanceMark::acquire()) s_->mark = std::move(*m);
  else app::appendLocalDiagnostic("app running marker not created: {}", m.error().message());
}

// The zr scheme: a desktop entry that takes the link, made the default handler.
common::Status Integration::registerURLScheme() {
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

bool Integration::autostartEnabled() {
  std::error_code ec;
  return fs::is_regular_file(autostartPath(), ec);
}

common::Status Integration::setAutostart(bool on) {
  if (on) return writeFile(autostartPath(), autostartEntry());
  std::error_code ec;
  fs::remove(autostartPath(), ec);
  return {};
}

// A moved or updated executable keeps starting with the session.
void Integration::migrateAutostart() {
  if (!autostartEnabled()) return;
  if (auto st = setAutostart(true); !st) {
    app::appendLocalDiagnostic("autostart migration to Run key failed: {}", st.error().message());
  }
}

// Only a StatusNotifier watcher on the session bus lets the tray bring the window back.
bool Integration::canStartHidden() {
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

// A logout's SIGTERM or SIGHUP reaches the main loop through GLib (GTK's and WebKit's threads
// do not keep them blocked, so a signalfd would miss them); logind's shutdown notice comes
// through the watcher.
common::Status Integration::startSessionEndWatcher(std::function<void()> onEnd, std::function<void()> quit) {
  s_->endAndQuit = [onEnd, quit] {
    if (onEnd) onEnd();
    quit();
  };
  for (int sig : {SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      (*static_cast<std::function<void()>*>(d))();
      return G_SOURCE_CONTINUE;
    }, &s_->endAndQuit);
  }
  platform::linuxos::SessionEndWatcher::Options wo;
  wo.signals = false;
  auto started = platform::linuxos::SessionEndWatcher::start(std::move(onEnd), std::move(quit), wo);
  if (!started) return std::move(started).error();
  s_->watcher = std::move(*started);
  return {};
}

void Integration::reportFatal(const std::string& text) { std::cerr << text << std::endl; }

bool Integration::sessionEndWatcherRunning() { return s_->watcher && s_->watcher->running(); }

std::shared_ptr<shell::TrayBackend> Integration::trayBackend() { return platform::linuxos::makeIndicatorTray("ostrell"); }

}  // namespace desktop
