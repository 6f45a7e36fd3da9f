#pragma once
// One shell window: a GtkWindow holding a WebKitWebView that shows the embedded page, with the
// bridge to the application and the panel layer's window object. Its members live by concern in
// web_window.cpp (building, sizing), web_page.cpp (the page's calls, navigation, the arrow),
// panel_shape.cpp (the outline without a compositor) and panel_input.cpp (focus, pointer grab,
// keys). Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared.hpp"
#include "tavlin_shell/ui/appkit.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::gtk {

// A toplevel's size as the X server has it now, in GDK's units. GDK's own may lag behind a
// resize; elsewhere than on X it is all there is.
std::pair<double, double> server_size(GdkWindow* window);

class WebWindow : public std::enable_shared_from_this<WebWindow> {
  struct Key {
    explicit Key() = default;
  };

 public:
  WebWindow(Key, GtkBackend::Shared& shared, WindowSpec spec);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Builds the window (hidden unless the spec says visible) and starts loading its page.
  static std::shared_ptr<WebWindow> create(GtkBackend::Shared& shared, WebKitWebContext* context,
                                           WindowSpec spec);

  const std::string& label() const { return spec_.label; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::shared_ptr<ui::appkit::NativeWindow>& native() const { return native_; }

  void evaluate(const std::string& script);
  // Tells the page where its arrow goes (the root element's data-arrow and --arrow-at), now and
  // after every load.
  void set_arrow(ui::Arrow arrow);
  // Inner size in logical points.
  void set_size(double width, double height);
  // The inner size last asked for, in logical points: what the window has, or gets once the X
  // server has carried out the request.
  std::pair<int, int> requested_size() const { return requested_; }
  // Keeps the window off the taskbar and pager while the application is an accessory.
  void apply_activation_policy();
  // Showing or hiding the window starts a new focus round. X reports a focus loss late: one from
  // an earlier round (the hide by a click on the tray icon, just before the next click shows the
  // window again) must not resign the window of this round.
  void begin_focus_round();

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_crossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_unmap(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_focus_move(GtkWidget* widget, GtkDirectionType direction, gpointer self);
  static gboolean on_grab_retry(gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void on_composited_changed(GdkScreen* screen, gpointer self);

  // Without a compositor the transparent margin around the page's card would be painted black:
  // a panel is then cut to the card and its arrow.
  void reshape();

  // A shown panel holds the pointer, as a menu does: a click anywhere outside it (on the bare
  // desktop, on the bar, in another window) hides it, and so does an Escape the page leaves.
  bool is_panel() const;
  bool own_popup_open() const;
  void grab_pointer();
  void reclaim_pointer();
  void release_pointer();
  void resign();

  GtkBackend::Shared& shared_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed here
  WebKitWebView* view_ = nullptr;  // owned by window_
  std::shared_ptr<ui::appkit::NativeWindow> native_;
  std::pair<int, int> requested_{0, 0};
  std::uint64_t focus_round_ = 0;
  bool focused_in_round_ = false;  // the window had the focus since the round began
  std::optional<ui::Arrow> arrow_;  // nothing: the page keeps its arrow at the top centre
  bool grabbed_ = false;
  guint pressed_outside_ = 0;  // the button that went down outside the panel; its release hides it
  int grab_attempts_ = 0;
  guint grab_retry_ = 0;  // a timeout source while another grab (a host's menu) is in the way
};

}  // namespace tavlin_shell::gtk
