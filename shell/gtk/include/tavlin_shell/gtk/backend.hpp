#pragma once
// The real desktop: GTK 3 + WebKitGTK 4.1 on X11 or on a Wayland compositor with layer surfaces, a
// StatusNotifierItem tray and freedesktop notifications over D-Bus, GIO's default URL handler and
// the GTK clipboard.
//
// Threads: create(), the facilities' construction and start, and ready() run on the main thread,
// which then runs the GLib main loop (App::run). Events, Opener and Notifier may be used from any
// thread as their interfaces say (a notification is sent from the main loop, without waiting for
// the server); everything else belongs to the main thread.
// Ownership: the backend and the facilities it makes share one state object, so the App may own
// the facilities while the backend lives on in the App as its Backend.
#include <memory>
#include <string>
#include <vector>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::gtk {

// A window made when the loop is ready (from the application's configuration).
struct WindowSpec {
  std::string label = "main";
  std::string title;
  double width = 800;   // logical points
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  std::string url = "index.html";  // path of the embedded page
};

struct Options {
  std::vector<WindowSpec> windows;
  // The embedded page files; must outlive the backend (the application context keeps them).
  const assets::EmbeddedAssets* assets = nullptr;
};

class GtkBackend : public Backend {
 public:
  // Main thread, before the App is built: opens the display, native Wayland where the compositor
  // offers layer surfaces and X11 (XWayland) elsewhere. Fails with "cannot open the display"
  // followed by the reason (nothing can be shown then).
  static tavlin_base::Result<std::unique_ptr<GtkBackend>> create(Options options);
  ~GtkBackend() override;

  // Events go to the page's subscriptions (the App's EventListeners) as script in their windows.
  std::unique_ptr<Events> make_events() override;
  std::unique_ptr<Opener> make_opener() override;
  std::unique_ptr<Notifier> make_notifier() override;
  std::unique_ptr<ui::Windows> make_windows() override;
  std::unique_ptr<ui::Tray> make_tray() override;
  std::unique_ptr<ui::Clipboard> make_clipboard() override;
  // Web-view preferences (turning WebKit's hidden-page timer throttling off), messages to the
  // page's callbacks, and restart by exec.
  std::unique_ptr<platform::WebViews> make_webviews() override;
  std::unique_ptr<platform::PageChannel> make_page_channel() override;
  std::unique_ptr<platform::ProcessControl> make_process_control() override;

  // Creates the configured windows (hidden unless `visible`); their web views start loading. A
  // window is kept off the taskbar and pager while the Activation policy is Accessory.
  tavlin_base::Result<void> ready(App& app) override;

  struct Shared;
  explicit GtkBackend(std::shared_ptr<Shared> shared);  // made by create()

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlin_shell::gtk
