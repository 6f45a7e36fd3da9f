#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "display.hpp"
#include "shared.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/events.hpp"
#include "tray.hpp"
#include "web_window.hpp"
#include "window_handle.hpp"

namespace tavlin_shell::gtk {
namespace {

constexpr std::string_view kNotifyTarget = "tavlin_shell::gtk::notify";

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const assets::EmbeddedAssets*>(data);
  std::optional<assets::Response> response;
  if (assets != nullptr) response = assets::serve(*assets, request_path(webkit_uri_scheme_request_get_uri(request)));
  if (!response) {
    GUniquePtr<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  gsize size = response->body.size();
  GRefPtr<GBytes> bytes = adopt_ref(g_bytes_new(response->body.data(), size));
  GRefPtr<GInputStream> stream = adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
  std::string mime(response->mime_type);
  // The type also goes out as a header, so the page's own requests (fetch) see it too.
  GRefPtr<WebKitURISchemeResponse> answer =
      adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(answer.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// A message to one of the page's callbacks. Script runs only on the main thread; a window that is
// gone by then gets nothing.
void deliver_to_page(App& app, const std::shared_ptr<GtkBackend::Shared>& shared, const std::string& window,
                     std::uint64_t handler, const Json& message) {
  std::string script = deliver_script(static_cast<long long>(handler), message);
  app.post_main([shared, window, script = std::move(script)] {
    auto found = shared->windows.find(window);
    if (found != shared->windows.end()) found->second->evaluate(script);
  });
}

// An event goes to each of the page's subscriptions to it.
class GtkEvents : public Events {
 public:
  explicit GtkEvents(std::shared_ptr<GtkBackend::Shared> shared) : shared_(std::move(shared)) {}
  tavlin_base::Result<void> start(App& app) override {
    app_ = &app;
    return {};
  }
  void emit(const std::string& event, const Json& payload) override {
    if (app_ == nullptr) return;
    auto* listeners = app_->find_facility<platform::EventListeners>();
    if (listeners == nullptr) return;
    for (const auto& to : listeners->deliveries(event, payload)) deliver_to_page(*app_, shared_, to.window, to.handler, to.message);
  }

 private:
  std::shared_ptr<GtkBackend::Shared> shared_;
  App* app_ = nullptr;
};

class GtkPageChannel : public platform::PageChannel {
 public:
  explicit GtkPageChannel(std::shared_ptr<GtkBackend::Shared> shared) : shared_(std::move(shared)) {}
  tavlin_base::Result<void> start(App& app) override {
    app_ = &app;
    return {};
  }
  void deliver(const std::string& window, std::uint64_t handler, const Json& message) override {
    if (app_ != nullptr) deliver_to_page(*app_, shared_, window, handler, message);
  }

 private:
  std::shared_ptr<GtkBackend::Shared> shared_;
  App* app_ = nullptr;
};

class GtkPreferences : public platform::WebViewPreferences {
 public:
  explicit GtkPreferences(WebKitWebView* view) : view_(view) {}
  // WebKitGTK has no scheduling policy of its own: what slows a hidden page is the
  // HiddenPageDOMTimerThrottling feature, looked up by its identifier.
  void set_inactive_scheduling_policy(platform::InactiveSchedulingPolicy policy) override {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    GRefPtr<WebKitFeatureList> features = adopt_ref(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
      if (std::strcmp(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
        bool throttle = policy != platform::InactiveSchedulingPolicy::None;
        webkit_settings_set_feature_enabled(settings, feature, throttle ? TRUE : FALSE);
      }
    }
  }

 private:
  WebKitWebView* view_;
};

class GtkWebViews : public platform::WebViews {
 public:
  explicit GtkWebViews(std::shared_ptr<GtkBackend::Shared> shared) : shared_(std::move(shared)) {}
  tavlin_base::Result<void> start(App& app) override {
    app_ = &app;
    return {};
  }
  bool has_window(std::string_view label) const override { return shared_->windows.contains(label); }
  tavlin_base::Result<void> with_preferences(std::string_view label,
                                std::function<void(platform::WebViewPreferences&)> step) override {
    if (app_ == nullptr) return tavlin_base::fail("the event loop is not running");
    auto run = [shared = shared_, label = std::string(label), step = std::move(step)] {
      auto found = shared->windows.find(label);
      if (found == shared->windows.end()) return;
      GtkPreferences preferences(found->second->web_view());
      step(preferences);
    };
    if (app_->is_main_thread()) {
      if (!shared_->windows.contains(label)) return tavlin_base::fail("no web view in window " + std::string(label));
      run();
    } else {
      app_->post_main(std::move(run));
    }
    return {};
  }

 private:
  std::shared_ptr<GtkBackend::Shared> shared_;
  App* app_ = nullptr;
};

class GioOpener : public Opener {
 public:
  tavlin_base::Result<void> open_url(const std::string& url) override {
    GUniqueOutPtr<GError> error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return tavlin_base::fail(error->message);
    return {};
  }
};

// The notification server's Notify call, as libnotify makes it: the application's name, no
// notification replaced, the icon's path (or ""), title, body, no actions, the sender's pid as
// the only hint, the server's own timeout. Sent from the main loop without waiting for the server.
class DbusNotifier : public Notifier {
 public:
  tavlin_base::Result<void> start(App& app) override {
    app_ = &app;
    return {};
  }
  // A server that fails the call is logged: the caller has moved on by then.
  tavlin_base::Result<void> show(const Notification& notification) override {
    if (app_ == nullptr) return tavlin_base::fail("the event loop is not running");
    app_->post_main([pending = Pending{bus_, app_->info().name, notification}] {
      if (pending.bus->connection) {
        send(pending);
        return;
      }
      g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, std::make_unique<Pending>(pending).release());
    });
    return {};
  }

 private:
  // Main thread. Kept, as libnotify keeps it: the session bus closes with its last reference.
  struct Bus {
    GRefPtr<GDBusConnection> connection;
  };
  struct Pending {
    std::shared_ptr<Bus> bus;
    std::string app_name;
    Notification notification;
  };

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GUniqueOutPtr<GError> error;
    GRefPtr<GDBusConnection> connection = adopt_ref(g_bus_get_finish(result, error.out()));
    if (!connection) {
      log::warn(kNotifyTarget, std::string("the notification was not shown: ") + error->message);
      return;
    }
    pending->bus->connection = std::move(connection);
    send(*pending);
  }
  static void send(const Pending& pending) {
    const Notification& shown = pending.notification;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
    g_dbus_connection_call(pending.bus->connection.get(), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susss@asa{sv}i)", pending.app_name.c_str(), 0U,
                                         shown.icon ? shown.icon->c_str() : "", shown.title.c_str(),
                                         shown.body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_shown, nullptr);
  }
  static void on_shown(GObject* connection, GAsyncResult* result, gpointer) {
    GUniqueOutPtr<GError> error;
    GRefPtr<GVariant> reply =
        adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.out()));
    if (reply) return;
    log::warn(kNotifyTarget, std::string("the notification was not shown: ") + error->message);
  }

  App* app_ = nullptr;
  std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
};

class GtkClipboardFacility : public ui::Clipboard {
 public:
  tavlin_base::Result<void> write_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return tavlin_base::fail("no clipboard");
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // A clipboard manager keeps the text after we exit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return {};
  }
};

class GtkWindows : public ui::Windows {
 public:
  explicit GtkWindows(std::shared_ptr<GtkBackend::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ui::Window> get(std::string_view label) override {
    if (!shared_->windows.contains(label)) return nullptr;
    return window_handle(shared_, std::string(label));
  }

 private:
  std::shared_ptr<GtkBackend::Shared> shared_;
};

}  // namespace

GtkBackend::GtkBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

GtkBackend::~GtkBackend() = default;

tavlin_base::Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
  // JavaScriptCore without its JIT: the page is small and mostly waits, and the JIT's code and
  // profiles cost more memory (about 5 MiB over the processes) than its speed gives back here.
  // Set before WebKit starts, so its web process inherits it; a setting of the user's is kept.
  g_setenv("JSC_useJIT", "0", FALSE);
  // Frames reach the window through shared memory rather than DMA-BUF: without compositing the web
  // process draws in software anyway, and the DMA-BUF path keeps a GPU context in both processes.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The panel is placed at the tray icon: natively where the compositor has layer surfaces,
  // through X11 (XWayland) elsewhere.
  tavlin_base::Result<DisplayKind> kind = choose_display(probe_display());
  if (!kind) return tavlin_base::fail(kind.error());
  bool wayland = *kind == DisplayKind::WaylandLayerShell;
  // A GDK_BACKEND set for other programs must not overrule the choice; children still see it.
  std::optional<std::string> asked;
  if (const char* value = g_getenv("GDK_BACKEND")) asked = value;
  g_unsetenv("GDK_BACKEND");
  gdk_set_allowed_backends(wayland ? "wayland" : "x11");
  bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  if (asked) g_setenv("GDK_BACKEND", asked->c_str(), TRUE);
  if (!opened) {
    const char* name = g_getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
    return tavlin_base::fail(std::string("cannot open the display ") + (name != nullptr ? name : ""));
  }
  auto shared = std::make_shared<Shared>();
  shared->layer_shell = wayland;
  shared->options = std::move(options);
  shared->context = adopt_ref(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(shared->context.get(), std::string(kScheme).c_str(), serve_request,
                                         const_cast<assets::EmbeddedAssets*>(shared->options.assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  return std::make_unique<GtkBackend>(std::move(shared));
}

std::unique_ptr<Events> GtkBackend::make_events() { return std::make_unique<GtkEvents>(shared_); }
std::unique_ptr<Opener> GtkBackend::make_opener() { return std::make_unique<GioOpener>(); }
std::unique_ptr<Notifier> GtkBackend::make_notifier() { return std::make_unique<DbusNotifier>(); }
std::unique_ptr<ui::Windows> GtkBackend::make_windows() { return std::make_unique<GtkWindows>(shared_); }
std::unique_ptr<ui::Tray> GtkBackend::make_tray() { return make_status_notifier_tray(); }
std::unique_ptr<ui::Clipboard> GtkBackend::make_clipboard() { return std::make_unique<GtkClipboardFacility>(); }
std::unique_ptr<platform::WebViews> GtkBackend::make_webviews() { return std::make_unique<GtkWebViews>(shared_); }
std::unique_ptr<platform::PageChannel> GtkBackend::make_page_channel() {
  return std::make_unique<GtkPageChannel>(shared_);
}
std::unique_ptr<platform::ProcessControl> GtkBackend::make_process_control() {
  return std::make_unique<platform::SystemProcessControl>();
}

tavlin_base::Result<void> GtkBackend::ready(App& app) {
  shared_->app = &app;
  for (const WindowSpec& spec : shared_->options.windows) {
    if (shared_->windows.contains(spec.label)) return tavlin_base::fail("a window with label " + spec.label + " exists");
    std::shared_ptr<WebWindow> window = WebWindow::create(*shared_, shared_->context.get(), spec);
    // The page draws a few flat boxes: compositing it on the GPU (or in software, where there is
    // none) costs about 12 MiB over the processes and gains nothing visible.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window->web_view()),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    shared_->windows[spec.label] = std::move(window);
  }
  return {};
}

}  // namespace tavlin_shell::gtk
