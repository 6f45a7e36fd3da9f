// A window's life: the GtkWindow and its web view built, wired to their handlers, sized and
// torn down.
#include "web_window.hpp"

#include <cmath>

#include "bridge.hpp"
#include "layer_surface.hpp"
#include "native_window.hpp"
#include "tavlin_shell/platform/desktop.hpp"

namespace tavlin_shell::gtk {

// Key is private, so only create can build a WebWindow, even though make_shared needs a public
// constructor.
WebWindow::WebWindow(Key, GtkBackend::Shared& shared, WindowSpec spec) : shared_(shared), spec_(std::move(spec)) {}

WebWindow::~WebWindow() {
  // The pointer is released first, while window_ still exists.
  release_pointer();
  // The screen and WebKit's content manager outlive the window, and destroying the window emits
  // signals of its own: none of them may reach this object any more.
  if (view_ != nullptr) {
    // The content manager is reached through the view, so it is disconnected before the window,
    // and with it the view, is destroyed.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    // Destroying the window also destroys view_, which the window owns.
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

std::shared_ptr<WebWindow> WebWindow::create(GtkBackend::Shared& shared, WebKitWebContext* context,
                                             WindowSpec spec) {
  // The object is in a shared_ptr before any signal is connected. Every handler gets the raw
  // self.get(), which stays valid until the destructor disconnects them all.
  auto self = std::make_shared<WebWindow>(Key{}, shared, std::move(spec));
  const WindowSpec& s = self->spec_;
  // Built from the shared_ptr, which is why this comes right after make_shared.
  self->native_ = std::make_shared<GtkNativeWindow>(self);

  GRefPtr<WebKitUserContentManager> content = adopt_ref(webkit_user_content_manager_new());
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  self->window_ = window;
  // Only when layer shell is in use; it is set up here, before the window is ever shown.
  if (shared.layer_shell) make_layer_surface(window);
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_decorated(window, s.decorations ? TRUE : FALSE);
  // This fills requested_, which fit_layer_surface reads again once the view has been added.
  self->set_size(s.width, s.height);
  // Closing hides: the window and its page live as long as the application.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GRefPtr<WebKitUserScript> bridge =
      adopt_ref(webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), bridge.get());
  // The handler is registered under the name "tavlin" in the default world (nullptr). The detail
  // of the signal connected next must use the same name.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "tavlin", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::tavlin", G_CALLBACK(on_message),
                   self.get());

  // The web context and the content manager are construct-only properties, so the view is made
  // with g_object_new.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));
  self->view_ = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  fit_layer_surface(window, self->requested_.first, self->requested_.second);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
  // The view does not receive motion and crossing events by default; these masks let on_crossing
  // and on_motion see them.
  gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(on_crossing), self.get());
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_crossing), self.get());
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), self.get());
  gtk_widget_add_events(GTK_WIDGET(window), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), self.get());
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), self.get());
  // The press and release handlers go on both the view and the window, so a button landing on
  // either reaches on_button.
  for (GtkWidget* target : {GTK_WIDGET(view), GTK_WIDGET(window)}) {
    g_signal_connect(target, "button-press-event", G_CALLBACK(on_button), self.get());
    g_signal_connect(target, "button-release-event", G_CALLBACK(on_button), self.get());
  }
  // Connected after the handler, so GtkWindow's default handler first passes the key to the
  // focused view, and on_key sees the key only after the page has had it.
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_key), self.get());
  g_signal_connect(window, "focus", G_CALLBACK(on_focus_move), self.get());
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), self.get());
  // The screen outlives the window, which is why the destructor disconnects this handler
  // explicitly.
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed", G_CALLBACK(on_composited_changed),
                   self.get());

  if (s.transparent) {
    // The RGBA visual is used only if the screen offers one. Without it, the app-paintable flag
    // and the clear background are still set.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  webkit_web_view_load_uri(view, page_uri(s.url).c_str());
  // The view is shown even while the window stays hidden, so it appears with the window whenever
  // that is shown later.
  gtk_widget_show(GTK_WIDGET(view));
  if (s.visible) {
    // The taskbar and pager hints are set before the first show, so they are in place when the
    // window maps.
    self->apply_activation_policy();
    gtk_widget_show(GTK_WIDGET(window));
  }
  return self;
}

void WebWindow::set_size(double width, double height) {
  // Rounded to the nearest point: 299.5 becomes 300, and 299.4 becomes 299.
  int w = static_cast<int>(std::lround(width));
  int h = static_cast<int>(std::lround(height));
  requested_ = {w, h};
  // The default size serves the first map; resize serves a window that is already mapped.
  gtk_window_set_default_size(window_, w, h);
  gtk_window_resize(window_, w, h);
  fit_layer_surface(window_, w, h);
  // Not resizable by the user, yet resizable by the program: GTK holds a window that is not
  // resizable at its first size, so the size is pinned with hints instead.
  if (!spec_.resizable) {
    GdkGeometry pinned{};
    // With min equal to max, the window manager cannot offer any other size, but a later set_size
    // moves both bounds together.
    pinned.min_width = pinned.max_width = w;
    pinned.min_height = pinned.max_height = h;
    gtk_window_set_geometry_hints(window_, nullptr, &pinned,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
}

void WebWindow::apply_activation_policy() {
  auto* activation = shared_.app != nullptr ? shared_.app->find_facility<platform::Activation>() : nullptr;
  // The hints apply only when an Activation facility exists and reports a policy other than
  // Regular. Without a running application or the facility, the window stays on the taskbar.
  bool skip = activation != nullptr && activation->policy() != platform::ActivationPolicy::Regular;
  gtk_window_set_skip_taskbar_hint(window_, skip ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window_, skip ? TRUE : FALSE);
}

gboolean WebWindow::on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  ui::appkit::MouseEvent mouse;
  // Every event that is not an enter counts as Exited.
  mouse.kind = event->type == GDK_ENTER_NOTIFY ? ui::appkit::MouseKind::Entered : ui::appkit::MouseKind::Exited;
  mouse.x = event->x;
  mouse.y = event->y;
  // The local copy holds the native window for the whole call.
  std::shared_ptr<ui::appkit::NativeWindow> native = self->native_;
  ui::appkit::send_mouse_event(*native, mouse);
  // FALSE lets the crossing event go on to the web view.
  return FALSE;
}

}  // namespace tavlin_shell::gtk
