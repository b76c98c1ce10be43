// The desktop shell on Linux: a GtkApplication (one instance per identifier, a later start's
// arguments handed to it) with a frameless WebKitGTK window. The page comes from memory over
// the ostrell: scheme; bridge messages travel as data both ways: the page posts text to the
// "ostrell" message handler, and the shell calls window.ostrellReceive with the message as a
// function argument.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/embedded_ui.h"
#include "shell/shell.h"

namespace shell {
namespace {

constexpr const char* kScheme = "ostrell";
constexpr const char* kStartURL = "ostrell://app/index.html";

// Runs f on the GTK main thread.
void onMain(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

class GtkShell : public Window {
 public:
  GtkShell(WindowOptions o, Hooks h) : opts_(std::move(o)), hooks_(std::move(h)) {}

  void post(std::string message) override {
    onMain([this, m = std::move(message)] {
      if (view_ == nullptr) return;
      if (!loaded_) {
        queued_.push_back(m);
        return;
      }
      deliver(m);
    });
  }
  void show() override {
    onMain([this] {
      if (window_) gtk_widget_show(window_);
    });
  }
  void hide() override {
    onMain([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void unminimise() override {
    onMain([this] {
      if (!window_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void minimise() override {
    onMain([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  void beginMove() override {
    onMain([this] {
      if (!window_) return;
      GdkDisplay* display = gtk_widget_get_display(window_);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  void quit() override {
    onMain([this] {
      if (app_) g_application_quit(G_APPLICATION(app_));
    });
  }
  common::Status openURL(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      common::Error e(err ? err->message : "cannot open the address");
      if (err) g_error_free(err);
      return e;
    }
    return {};
  }
  void snapshot(std::string path, std::function<void(common::Status)> done) override {
    onMain([this, path = std::move(path), done = std::move(done)]() mutable {
      if (!view_) return done(common::Error("no window"));
      auto* job = new SnapshotJob{std::move(path), std::move(done)};
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer d) {
            std::unique_ptr<SnapshotJob> j(static_cast<SnapshotJob*>(d));
            GError* err = nullptr;
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!s) {
              common::Error e(err ? err->message : "snapshot failed");
              if (err) g_error_free(err);
              return j->done(e);
            }
            const auto st = cairo_surface_write_to_png(s, j->path.c_str());
            cairo_surface_destroy(s);
            if (st != CAIRO_STATUS_SUCCESS) return j->done(common::Error(cairo_status_to_string(st)));
            j->done({});
          },
          job);
    });
  }

  common::Result<std::string> openFileDialog(const std::string& title, const std::string& filterLabel,
                                             const std::string& pattern) override {
    // The answer comes from the main loop: waiting on its own thread would never end.
    if (g_main_context_is_owner(g_main_context_default())) {
      return common::Error("file dialog: called on the window's thread");
    }
    auto job = std::make_shared<DialogJob>();
    auto answer = job->result.get_future();
    {
      std::lock_guard lock(dialogsMu_);
      if (closed_) return common::Error("file dialog: the window is closed");
      dialogs_.push_back(job);
    }
    onMain([this, job, title, filterLabel, pattern] { showDialog(job, title, filterLabel, pattern); });
    auto r = answer.get();
    std::lock_guard lock(dialogsMu_);
    std::erase(dialogs_, job);
    return r;
  }

  common::Status run(const std::vector<std::string>& args, bool* handedOver) {
    app_ = gtk_application_new(opts_.appID.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication* a, GApplicationCommandLine* cl, gpointer d) {
                       static_cast<GtkShell*>(d)->commandLine(a, cl);
                       return 0;
                     }),
                     this);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      common::Error e(std::string("single instance: ") + (err ? err->message : "not registered"));
      if (err) g_error_free(err);
      g_object_unref(app_);
      return e;
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(app_));
    if (handedOver) *handedOver = remote;
    std::vector<std::string> argvText{"ostrell"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = g_application_run(G_APPLICATION(app_), static_cast<int>(argvText.size()), argv.data());
    // Dialogs still open end unanswered, so that their callers return before the shut-down.
    {
      std::lock_guard lock(dialogsMu_);
      closed_ = true;
      for (auto& j : dialogs_) j->finish(common::Error("file dialog: the window is closed"));
    }
    if (!remote && started_ && hooks_.shutdown) hooks_.shutdown();
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    g_object_unref(app_);
    app_ = nullptr;
    if (rc != 0 && !remote) return common::Errorf("the window ended with status {}", rc);
    return {};
  }

 private:
  struct SnapshotJob {
    std::string path;
    std::function<void(common::Status)> done;
  };

  // One open-file dialog; answered once, by the user or by the end of the window.
  struct DialogJob {
    std::promise<common::Result<std::string>> result;
    std::atomic<bool> answered{false};
    void finish(common::Result<std::string> r) {
      if (!answered.exchange(true)) result.set_value(std::move(r));
    }
  };

  // Native where the desktop offers a portal, a GTK dialog otherwise.
  void showDialog(const std::shared_ptr<DialogJob>& job, const std::string& title, const std::string& filterLabel,
                  const std::string& pattern) {
    if (!window_) return job->finish(common::Error("file dialog: no window"));
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                                          GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filterLabel.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);  // takes the floating reference
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    auto* held = new std::shared_ptr<DialogJob>(job);
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                            auto& j = *static_cast<std::shared_ptr<DialogJob>*>(p);
                            std::string chosen;
                            if (response == GTK_RESPONSE_ACCEPT) {
                              if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                                chosen = f;
                                g_free(f);
                              }
                            }
                            j->finish(std::move(chosen));
                            g_object_unref(dlg);
                          }),
                          held, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogJob>*>(p); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  void commandLine(GApplication*, GApplicationCommandLine* cl) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (window_ == nullptr) {
      createWindow();
      return;
    }
    if (hooks_.secondInstance) hooks_.secondInstance(std::move(args));
  }

  void createWindow() {
    window_ = gtk_application_window_new(app_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, opts_.title.c_str());
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_size_request(window_, opts_.width, opts_.height);
    gtk_window_set_default_size(w, opts_.width, opts_.height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       auto* self = static_cast<GtkShell*>(d);
                       return self->hooks_.beforeClose && self->hooks_.beforeClose() ? TRUE : FALSE;
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ostrell",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                       JSCValue* v = webkit_javascript_result_get_js_value(r);
                       if (!jsc_value_is_string(v)) return;
                       gchar* text = jsc_value_to_string(v);
                       std::string message(text);
                       g_free(text);
                       auto* self = static_cast<GtkShell*>(d);
                       if (self->hooks_.message) self->hooks_.message(std::move(message));
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "ostrell");

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                    nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), opts_.zoom);
    const GdkRGBA bg{opts_.red / 255.0, opts_.green / 255.0, opts_.blue / 255.0, opts_.alpha / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);
    // Pinch zoom and the context menu are not the product's.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       auto* self = static_cast<GtkShell*>(d);
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       self->loaded_ = true;
                       for (auto& m : std::exchange(self->queued_, {})) self->deliver(m);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), kStartURL);
    gtk_widget_show_all(window_);
    started_ = true;
    if (hooks_.startup) hooks_.startup(*this);
  }

  void deliver(const std::string& message) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "m", "s", message.c_str());
    static constexpr char kBody[] = "if (window.ostrellReceive) window.ostrellReceive(m);";
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), kBody, -1, g_variant_dict_end(&dict),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const UiFile* f = findUiFile(path && *path ? path : "/");
    if (f == nullptr) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes live in the executable for its whole life.
    GInputStream* in = g_memory_input_stream_new_from_data(f->bytes.data(), static_cast<gssize>(f->bytes.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(f->bytes.size()));
    const std::string type(f->contentType);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(in);
  }

  WindowOptions opts_;
  Hooks hooks_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool loaded_ = false;
  bool started_ = false;
  std::vector<std::string> queued_;
  std::mutex dialogsMu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<DialogJob>> dialogs_;
};

}  // namespace

common::Status run(const WindowOptions& options, Hooks hooks, const std::vector<std::string>& args,
                   bool* handedOver) {
  GtkShell s(options, std::move(hooks));
  return s.run(args, handedOver);
}

}  // namespace shell
