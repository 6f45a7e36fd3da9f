#include "web_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "announce.hpp"
#include "bridge.hpp"
#include "layer_surface.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_shell/ui/geometry.hpp"

namespace tavlin_shell::gtk {
namespace {

constexpr std::string_view kTarget = "tavlin_shell::gtk";
// A grab refused (the tray host's menu still closing, the window not viewable yet) is tried
// again this often, this many times.
constexpr guint kGrabRetryMs = 50;
constexpr int kGrabAttempts = 40;

// NSView over a GTK widget.
class GtkView : public ui::appkit::NativeView {
 public:
  GtkView(std::weak_ptr<WebWindow> window, bool content) : window_(std::move(window)), content_(content) {}

  std::vector<std::shared_ptr<ui::appkit::NativeView>> subviews() override {
    if (!content_) return {};
    // The content view holds the web view.
    return {std::make_shared<GtkView>(window_, false)};
  }
  void setAutoresizingMask(std::uint64_t mask) override {
    if (GtkWidget* widget = this->widget()) {
      gtk_widget_set_hexpand(widget, (mask & ui::appkit::kViewWidthSizable) != 0);
      gtk_widget_set_vexpand(widget, (mask & ui::appkit::kViewHeightSizable) != 0);
    }
  }
  void setWantsLayer(bool wants) override { wants_layer_ = wants; }
  void setLayerCornerRadius(double radius) override {
    GtkWidget* widget = this->widget();
    if (widget == nullptr || !wants_layer_) return;
    GRefPtr<GtkCssProvider> css = adopt_ref(gtk_css_provider_new());
    std::string rule = "* { border-radius: " + std::to_string(std::lround(radius)) + "px; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  bool is_content() const { return content_; }
  GtkWidget* widget() const {
    std::shared_ptr<WebWindow> window = window_.lock();
    if (!window) return nullptr;
    return content_ ? GTK_WIDGET(window->gtk_window()) : GTK_WIDGET(window->web_view());
  }

 private:
  std::weak_ptr<WebWindow> window_;
  bool content_;
  bool wants_layer_ = false;
};

// NSWindow over the GtkWindow: each AppKit message mapped to its GTK counterpart.
class GtkNativeWindow : public ui::appkit::NativeWindow {
 public:
  explicit GtkNativeWindow(std::weak_ptr<WebWindow> window)
      : window_(std::move(window)), content_(std::make_shared<GtkView>(window_, true)) {}

  std::shared_ptr<const ui::appkit::WindowClass> windowClass() const override { return class_; }
  void setWindowClass(std::shared_ptr<const ui::appkit::WindowClass> cls) override { class_ = std::move(cls); }

  void orderFrontRegardless() override {
    std::shared_ptr<WebWindow> window = window_.lock();
    if (window) {
      GtkWindow* w = window->gtk_window();
      if (!gtk_widget_get_visible(GTK_WIDGET(w))) window->begin_focus_round();
      window->apply_activation_policy();
      gtk_widget_show_all(GTK_WIDGET(w));
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gdk);
    }
  }
  void orderOut() override {
    std::shared_ptr<WebWindow> window = window_.lock();
    if (!window) return;
    window->begin_focus_round();
    gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
  }
  void makeKeyWindow() override {
    GtkWindow* w = gtk();
    if (w == nullptr || !canBecomeKeyWindow() || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }
  void makeMainWindow() override {}    // no main-window notion on X11
  void resignMainWindow() override {}
  void resignKeyWindow() override {
    if (GtkWindow* w = gtk()) gtk_window_set_focus(w, nullptr);
  }
  void makeKeyAndOrderFront() override {
    orderFrontRegardless();
    makeKeyWindow();
  }
  std::shared_ptr<ui::appkit::NativeView> contentView() override { return content_; }
  void makeFirstResponder(std::shared_ptr<ui::appkit::NativeView> view) override {
    auto* gtk_view = dynamic_cast<GtkView*>(view.get());
    std::shared_ptr<WebWindow> window = window_.lock();
    if (window == nullptr) return;
    if (gtk_view == nullptr) {
      gtk_window_set_focus(window->gtk_window(), nullptr);
      return;
    }
    // The content view passes the focus on to the page it holds.
    gtk_widget_grab_focus(GTK_WIDGET(window->web_view()));
  }

  bool isVisible() const override {
    GtkWindow* w = gtk();
    return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
  }
  bool isFloatingPanel() const override { return class_ ? class_->isFloatingPanel(*this) : floating_; }
  bool becomesKeyOnlyIfNeeded() const override { return becomes_key_only_if_needed_; }
  // A borderless window becomes key only when its class says so, as on AppKit.
  bool canBecomeKeyWindow() const override { return class_ ? class_->canBecomeKeyWindow(*this) : false; }
  bool canBecomeMainWindow() const override { return false; }
  bool hidesOnDeactivate() const override { return hides_on_deactivate_; }

  // Any level above the normal one floats over other windows.
  void setLevel(std::int64_t level) override {
    if (GtkWindow* w = gtk()) gtk_window_set_keep_above(w, level > 0);
  }
  void setFloatingPanel(bool value) override { floating_ = value; }
  void setBecomesKeyOnlyIfNeeded(bool value) override { becomes_key_only_if_needed_ = value; }
  void setHidesOnDeactivate(bool value) override { hides_on_deactivate_ = value; }
  void setWorksWhenModal(bool) override {}  // no modal sessions here
  void setAlphaValue(double alpha) override {
    if (GtkWindow* w = gtk()) gtk_widget_set_opacity(GTK_WIDGET(w), alpha);
  }
  void setReleasedWhenClosed(bool) override {}  // the shell owns its windows
  void setContentSize(double width, double height) override {
    if (std::shared_ptr<WebWindow> window = window_.lock()) window->set_size(width, height);
  }
  // Undecorated GTK windows draw no shadow of their own; there is nothing to switch off.
  void setHasShadow(bool) override {}
  void setOpaque(bool value) override {
    if (GtkWindow* w = gtk()) gtk_widget_set_app_paintable(GTK_WIDGET(w), !value);
  }
  void setAcceptsMouseMovedEvents(bool value) override { accepts_mouse_moved_ = value; }
  void setIgnoresMouseEvents(bool value) override {
    GtkWindow* w = gtk();
    if (w == nullptr) return;
    if (value) {
      GUniquePtr<cairo_region_t> nothing(cairo_region_create());
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nothing.get());
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
    }
  }
  void setMovableByWindowBackground(bool) override {}  // the page has no background to drag
  // Joining all spaces makes the window sticky; moving to the active space is what an X11
  // window does when it is shown again.
  void setCollectionBehavior(std::uint64_t behavior) override {
    GtkWindow* w = gtk();
    if (w == nullptr) return;
    if ((behavior & ui::appkit::kCollectionBehaviorCanJoinAllSpaces) != 0) {
      gtk_window_stick(w);
    } else {
      gtk_window_unstick(w);
    }
  }
  // The non-activating panel bit: a utility window that takes focus only when asked.
  void setStyleMask(std::uint64_t mask) override {
    GtkWindow* w = gtk();
    if (w == nullptr) return;
    constexpr std::uint64_t kNonActivatingPanel = ui::appkit::kWindowStyleMaskNonactivatingPanel;
    if (!gtk_widget_get_mapped(GTK_WIDGET(w))) {
      gtk_window_set_type_hint(w, (mask & kNonActivatingPanel) != 0 ? GDK_WINDOW_TYPE_HINT_UTILITY
                                                                    : GDK_WINDOW_TYPE_HINT_NORMAL);
    }
    gtk_window_set_focus_on_map(w, (mask & kNonActivatingPanel) == 0);
    gtk_window_set_decorated(w, (mask & ui::appkit::kWindowStyleMaskTitled) != 0);
  }
  void setBackgroundColor(ui::appkit::Color color) override {
    std::shared_ptr<WebWindow> window = window_.lock();
    if (!window) return;
    GdkRGBA rgba = color == ui::appkit::Color::Clear ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
    webkit_web_view_set_background_color(window->web_view(), &rgba);
  }
  void setFrameTopLeftPoint(double x, double y) override {
    GtkWindow* w = gtk();
    if (w == nullptr) return;
    GdkRectangle primary{0, 0, 0, 0};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
      gdk_monitor_get_geometry(monitor, &primary);
    }
    ui::LogicalPosition on_screen = ui::screen_top_left({x, y}, primary.height);
    move_window(w, static_cast<int>(std::lround(on_screen.x)), static_cast<int>(std::lround(on_screen.y)));
  }

  std::shared_ptr<ui::appkit::WindowDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::shared_ptr<ui::appkit::WindowDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }

  bool accepts_mouse_moved() const { return accepts_mouse_moved_; }

 private:
  GtkWindow* gtk() const {
    std::shared_ptr<WebWindow> window = window_.lock();
    return window ? window->gtk_window() : nullptr;
  }

  std::weak_ptr<WebWindow> window_;
  std::shared_ptr<GtkView> content_;
  std::shared_ptr<const ui::appkit::WindowClass> class_;
  std::shared_ptr<ui::appkit::WindowDelegate> delegate_;
  bool floating_ = false;
  bool becomes_key_only_if_needed_ = false;
  bool hides_on_deactivate_ = false;
  bool accepts_mouse_moved_ = false;
};

// Answers a posted message once; the reply and its script context stay alive until then.
class MessageReply {
 public:
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(reply), context_(context) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  void answer(const Result<Json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
      return;
    }
    std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
    GRefPtr<JSCValue> value = adopt_ref(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  GRefPtr<WebKitScriptMessageReply> reply_;
  GRefPtr<JSCContext> context_;
};

}  // namespace

WebWindow::WebWindow(Key, GtkBackend::Shared& shared, WindowSpec spec) : shared_(shared), spec_(std::move(spec)) {}

WebWindow::~WebWindow() {
  release_pointer();
  // The screen and WebKit's content manager outlive the window, and destroying the window emits
  // signals of its own: none of them may reach this object any more.
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

std::shared_ptr<WebWindow> WebWindow::create(GtkBackend::Shared& shared, WebKitWebContext* context,
                                             WindowSpec spec) {
  auto self = std::make_shared<WebWindow>(Key{}, shared, std::move(spec));
  const WindowSpec& s = self->spec_;
  self->native_ = std::make_shared<GtkNativeWindow>(self);

  GRefPtr<WebKitUserContentManager> content = adopt_ref(webkit_user_content_manager_new());
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  self->window_ = window;
  if (shared.layer_shell) make_layer_surface(window);
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_decorated(window, s.decorations ? TRUE : FALSE);
  self->set_size(s.width, s.height);
  // Closing hides: the window and its page live as long as the application.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GRefPtr<WebKitUserScript> bridge =
      adopt_ref(webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), bridge.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "tavlin", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::tavlin", G_CALLBACK(on_message),
                   self.get());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));
  self->view_ = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  fit_layer_surface(window, self->requested_.first, self->requested_.second);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
  gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(on_crossing), self.get());
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_crossing), self.get());
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), self.get());
  gtk_widget_add_events(GTK_WIDGET(window), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), self.get());
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), self.get());
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), self.get());
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), self.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), self.get());
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), self.get());
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed", G_CALLBACK(on_composited_changed),
                   self.get());

  if (s.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  webkit_web_view_load_uri(view, page_uri(s.url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (s.visible) {
    self->apply_activation_policy();
    gtk_widget_show(GTK_WIDGET(window));
  }
  return self;
}

void WebWindow::set_size(double width, double height) {
  int w = static_cast<int>(std::lround(width));
  int h = static_cast<int>(std::lround(height));
  requested_ = {w, h};
  gtk_window_set_default_size(window_, w, h);
  gtk_window_resize(window_, w, h);
  fit_layer_surface(window_, w, h);
  // Not resizable by the user, yet resizable by the program: GTK holds a window that is not
  // resizable at its first size, so the size is pinned with hints instead.
  if (!spec_.resizable) {
    GdkGeometry pinned{};
    pinned.min_width = pinned.max_width = w;
    pinned.min_height = pinned.max_height = h;
    gtk_window_set_geometry_hints(window_, nullptr, &pinned,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
}

void WebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

namespace {

std::string arrow_script(const ui::Arrow& arrow) {
  const char* edge = "top";
  switch (arrow.edge) {
    case ui::Edge::Top: edge = "top"; break;
    case ui::Edge::Bottom: edge = "bottom"; break;
    case ui::Edge::Left: edge = "left"; break;
    case ui::Edge::Right: edge = "right"; break;
  }
  return std::string("document.documentElement.dataset.arrow = '") + edge +
         "'; document.documentElement.style.setProperty('--arrow-at', '" + std::to_string(std::lround(arrow.at)) +
         "px');";
}

}  // namespace

void WebWindow::set_arrow(ui::Arrow arrow) {
  arrow_ = arrow;
  evaluate(arrow_script(arrow));
  reshape();
}

std::vector<cairo_rectangle_int_t> card_shape(int width, int height, ui::Arrow arrow) {
  constexpr int kMargin = 8;
  constexpr int kArrowDepth = 7;
  constexpr int kRadius = 14;
  int left = kMargin;
  int right = width - kMargin;
  int top = kMargin + (arrow.edge == ui::Edge::Top ? kArrowDepth : 0);
  int bottom = height - kMargin - (arrow.edge == ui::Edge::Bottom ? kArrowDepth : 0);
  std::vector<cairo_rectangle_int_t> rows;
  if (right <= left || bottom <= top) return rows;
  int radius = std::min({kRadius, (right - left) / 2, (bottom - top) / 2});
  rows.push_back({left, top + radius, right - left, bottom - top - 2 * radius});
  for (int i = 0; i < radius; ++i) {
    double from_centre = radius - i - 0.5;
    int inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - from_centre * from_centre)));
    rows.push_back({left + inset, top + i, right - left - 2 * inset, 1});
    rows.push_back({left + inset, bottom - 1 - i, right - left - 2 * inset, 1});
  }
  int at = static_cast<int>(std::lround(arrow.at));
  for (int j = 0; j < kArrowDepth; ++j) {
    int half = j + 1;  // one point wider on each side per point away from the tip
    switch (arrow.edge) {
      case ui::Edge::Top: rows.push_back({at - half, kMargin + j, 2 * half, 1}); break;
      case ui::Edge::Bottom: rows.push_back({at - half, height - kMargin - 1 - j, 2 * half, 1}); break;
      case ui::Edge::Left: rows.push_back({1 + j, at - half, 1, 2 * half}); break;
      case ui::Edge::Right: rows.push_back({width - 2 - j, at - half, 1, 2 * half}); break;
    }
  }
  return rows;
}

void WebWindow::reshape() {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (gtk_widget_get_window(widget) == nullptr) return;
  if (!is_panel() || gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  ui::Arrow arrow = arrow_.value_or(ui::Arrow{ui::Edge::Top, width / 2.0});
  std::vector<cairo_rectangle_int_t> rows = card_shape(width, height, arrow);
  GUniquePtr<cairo_region_t> region(cairo_region_create_rectangles(rows.data(), static_cast<int>(rows.size())));
  gtk_widget_shape_combine_region(widget, region.get());
}

void WebWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<WebWindow*>(data)->reshape(); }

void WebWindow::on_composited_changed(GdkScreen*, gpointer data) { static_cast<WebWindow*>(data)->reshape(); }

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  bool loaded = event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED;
  if (loaded && self->arrow_) self->evaluate(arrow_script(*self->arrow_));
}

void WebWindow::apply_activation_policy() {
  auto* activation = shared_.app != nullptr ? shared_.app->find_facility<platform::Activation>() : nullptr;
  bool skip = activation != nullptr && activation->policy() != platform::ActivationPolicy::Regular;
  gtk_window_set_skip_taskbar_hint(window_, skip ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window_, skip ? TRUE : FALSE);
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  auto answer = std::make_shared<MessageReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer->answer(fail("invalid IPC message: expected the call as JSON text"));
    return TRUE;
  }
  GUniquePtr<gchar> text(jsc_value_to_string(value));
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  Result<Invocation> call = read_message(text.get(), self->spec_.label, uri != nullptr ? uri : "");
  if (!call) {
    answer->answer(fail(call.error()));
    return TRUE;
  }
  if (std::optional<std::string> refused = refuse_remote(*call)) {
    answer->answer(fail(*refused));
    return TRUE;
  }
  App* app = self->shared_.app;
  if (app == nullptr) {
    answer->answer(fail("the application is not running"));
    return TRUE;
  }
  Responder responder(*app, call->name, [answer](Result<Json> result) { answer->answer(result); });
  app->invoke(*call, responder);
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest asked;
  asked.uri = webkit_uri_request_get_uri(request);
  asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  asked.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.button = webkit_navigation_action_get_mouse_button(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  asked.control = (modifiers & GDK_CONTROL_MASK) != 0;
  asked.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  asked.alt = (modifiers & GDK_MOD1_MASK) != 0;
  asked.super = (modifiers & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
  switch (decide_navigation(asked)) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::OpenExternally:
      webkit_policy_decision_ignore(decision);
      if (App* app = self->shared_.app) {
        if (Opener* opener = app->find_facility<Opener>()) {
          Result<void> opened = opener->open_url(asked.uri);
          if (!opened) log::warn(kTarget, "failed to open " + asked.uri + ": " + opened.error());
        }
      }
      return TRUE;
    case Navigation::Refuse:
      log::debug(kTarget, "navigation refused: " + asked.uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void WebWindow::begin_focus_round() {
  ++focus_round_;
  focused_in_round_ = false;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->focused_in_round_ = true;
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  App* app = self->shared_.app;
  if (app == nullptr || !self->focused_in_round_) return FALSE;
  self->focused_in_round_ = false;
  // The delegate may hide the window, which must not happen inside GTK's focus handling. By the
  // time this runs the window may have been made key again, or hidden and shown: then it has
  // not resigned.
  app->post_main([weak = self->weak_from_this(), round = self->focus_round_] {
    std::shared_ptr<WebWindow> window = weak.lock();
    if (window && window->focus_round_ == round && !gtk_window_is_active(window->gtk_window())) {
      std::shared_ptr<ui::appkit::NativeWindow> native = window->native_;
      ui::appkit::send_resign_key(*native);
    }
  });
  return FALSE;
}

gboolean WebWindow::on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  ui::appkit::MouseEvent mouse;
  mouse.kind = event->type == GDK_ENTER_NOTIFY ? ui::appkit::MouseKind::Entered : ui::appkit::MouseKind::Exited;
  mouse.x = event->x;
  mouse.y = event->y;
  std::shared_ptr<ui::appkit::NativeWindow> native = self->native_;
  ui::appkit::send_mouse_event(*native, mouse);
  return FALSE;
}

gboolean WebWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A popup of the page's own (a select's list) takes the grab while it is open: the panel takes
  // it back when the pointer moves over it again.
  if (self->grabbed_ && !gdk_display_device_is_grabbed(gdk_display_get_default(), event->device)) {
    self->grabbed_ = false;
    self->grab_pointer();
  }
  auto* native = static_cast<GtkNativeWindow*>(self->native_.get());
  if (!native->accepts_mouse_moved()) return FALSE;
  std::shared_ptr<ui::appkit::NativeWindow> held = self->native_;
  ui::appkit::send_mouse_event(*held, ui::appkit::MouseEvent{ui::appkit::MouseKind::Moved, event->x, event->y});
  return FALSE;
}

bool WebWindow::is_panel() const { return native_->isFloatingPanel(); }

void WebWindow::grab_pointer() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (grabbed_ || !is_panel() || gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  // Only X lets a client hold the pointer for a window that is not a popup.
  if (!GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkGrabStatus status =
      gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (status == GDK_GRAB_SUCCESS) {
    grabbed_ = true;
    return;
  }
  if (grab_retry_ == 0 && ++grab_attempts_ < kGrabAttempts) grab_retry_ = g_timeout_add(kGrabRetryMs, on_grab_retry, this);
}

gboolean WebWindow::on_grab_retry(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->grab_retry_ = 0;
  self->grab_pointer();
  return G_SOURCE_REMOVE;
}

void WebWindow::release_pointer() {
  if (grab_retry_ != 0) g_source_remove(grab_retry_);
  grab_retry_ = 0;
  grab_attempts_ = 0;
  pressed_outside_ = false;
  if (!grabbed_) return;
  grabbed_ = false;
  gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
}

// The panel resigns as it would on a click elsewhere; its delegate hides it, outside GTK's event
// handling.
void WebWindow::resign() {
  release_pointer();
  App* app = shared_.app;
  if (app == nullptr) return;
  app->post_main([weak = weak_from_this()] {
    std::shared_ptr<WebWindow> window = weak.lock();
    if (window && gtk_widget_get_visible(GTK_WIDGET(window->gtk_window()))) {
      std::shared_ptr<ui::appkit::NativeWindow> native = window->native_;
      ui::appkit::send_resign_key(*native);
    }
  });
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reshape();
  self->grab_attempts_ = 0;
  self->grab_pointer();
  return FALSE;
}

gboolean WebWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->release_pointer();
  return FALSE;
}

// Held by the grab, a press outside every window of ours comes to the toplevel with coordinates
// off it. The release that ends it hides the panel, so neither half reaches what is under the
// pointer: a click on the tray icon hides the panel and does not show it again.
gboolean WebWindow::on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->grabbed_ && !self->pressed_outside_) return FALSE;
  if (event->type == GDK_BUTTON_RELEASE) {
    if (!self->pressed_outside_) return FALSE;
    self->resign();
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
  bool outside = event->x_root < left || event->y_root < top ||
                 event->x_root >= left + gtk_widget_get_allocated_width(widget) ||
                 event->y_root >= top + gtk_widget_get_allocated_height(widget);
  if (!outside) return FALSE;
  self->pressed_outside_ = true;
  return TRUE;
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->keyval != GDK_KEY_Escape || !self->is_panel()) return FALSE;
  self->resign();
  return TRUE;
}

namespace {

// The shell's window handle: looks its window up on every call, so a closed window fails.
class GtkWindowHandle : public ui::Window {
 public:
  GtkWindowHandle(std::shared_ptr<GtkBackend::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result<void> set_size(ui::LogicalSize size) override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    (*window)->set_size(size.width, size.height);
    return {};
  }
  // A resize is carried out later by the X server, so the size reported is the one asked for
  // (the panel is placed right after its height changes), plus the window manager's frame.
  Result<ui::PhysicalSize> outer_size() const override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    GtkWidget* widget = GTK_WIDGET((*window)->gtk_window());
    int scale = gtk_widget_get_scale_factor(widget);
    auto [width, height] = (*window)->requested_size();
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr && gtk_widget_get_mapped(widget)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width += frame.width - gdk_window_get_width(gdk);
      height += frame.height - gdk_window_get_height(gdk);
    }
    return ui::PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  Result<ui::PhysicalPosition> outer_position() const override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    int x = 0;
    int y = 0;
    gtk_window_get_position((*window)->gtk_window(), &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET((*window)->gtk_window()));
    return ui::PhysicalPosition{x * scale, y * scale};
  }
  Result<double> scale_factor() const override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET((*window)->gtk_window())));
  }
  // WebKitGTK zooms its page by the screen's font resolution over 96 dots per inch.
  Result<double> page_scale() const override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET((*window)->gtk_window())));
    return resolution > 0 ? resolution / 96.0 : 1.0;
  }
  Result<bool> is_visible() const override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    return gtk_widget_get_visible(GTK_WIDGET((*window)->gtk_window())) != FALSE;
  }
  Result<void> set_arrow(ui::Arrow arrow) override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    (*window)->set_arrow(arrow);
    return {};
  }
  Result<void> announce(const std::string& text) override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    gtk::announce((*window)->gtk_window(), text);
    return {};
  }
  Result<std::vector<ui::Monitor>> available_monitors() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<ui::Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(describe(gdk_display_get_monitor(display, i), i));
    }
    return monitors;
  }
  Result<std::optional<ui::Monitor>> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::optional<ui::Monitor> primary;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    for (int i = 0; monitor != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) primary = describe(monitor, i);
    }
    return primary;
  }
  Result<void> run_on_main_thread(std::function<void()> task) override {
    App* app = shared_->app;
    if (app == nullptr) return fail("the event loop is not running");
    app->post_main(std::move(task));
    return {};
  }
  Result<std::shared_ptr<ui::appkit::NativeWindow>> native_window() override {
    Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return fail(window.error());
    return (*window)->native();
  }

 private:
  static ui::Monitor describe(GdkMonitor* monitor, int index) {
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    auto physical = [scale](const GdkRectangle& r) {
      return ui::PhysicalRect{{r.x * scale, r.y * scale},
                              {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)}};
    };
    const char* model = gdk_monitor_get_model(monitor);
    return ui::Monitor{model != nullptr ? model : "monitor " + std::to_string(index), physical(geometry),
                       physical(workarea), static_cast<double>(scale)};
  }
  Result<std::shared_ptr<WebWindow>> find() const {
    auto found = shared_->windows.find(label_);
    if (found == shared_->windows.end()) return fail("window " + label_ + " is closed");
    return found->second;
  }

  std::shared_ptr<GtkBackend::Shared> shared_;
  std::string label_;
};

}  // namespace

std::shared_ptr<ui::Window> window_handle(const std::shared_ptr<GtkBackend::Shared>& shared, std::string label) {
  return std::make_shared<GtkWindowHandle>(shared, std::move(label));
}

}  // namespace tavlin_shell::gtk
