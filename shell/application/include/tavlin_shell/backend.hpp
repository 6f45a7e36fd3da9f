#pragma once
// A platform backend: what the shell needs from the desktop it runs on. The GTK backend
// (shell/gtk) and the headless one (shell/headless) implement it; the application makes its
// facilities from it, and the App keeps it for ready().
//
// Both backends run the same GLib main loop on the main thread. The factories are called on the
// main thread while the application registers its facilities; each is called once.
#include <memory>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell {

class App;

namespace ui {
class Windows;
class Tray;
class Clipboard;
}  // namespace ui

namespace platform {
class WebViews;
class PageChannel;
class ProcessControl;
}  // namespace platform

class Backend {
 public:
  virtual ~Backend() = default;

  // Events emitted by the application, delivered to the page's subscriptions.
  virtual std::unique_ptr<Events> make_events() = 0;
  virtual std::unique_ptr<Opener> make_opener() = 0;
  virtual std::unique_ptr<Notifier> make_notifier() = 0;
  virtual std::unique_ptr<ui::Windows> make_windows() = 0;
  virtual std::unique_ptr<ui::Tray> make_tray() = 0;
  virtual std::unique_ptr<ui::Clipboard> make_clipboard() = 0;
  // The windows' web-view preferences, messages to the page's callbacks, and restart.
  virtual std::unique_ptr<platform::WebViews> make_webviews() = 0;
  virtual std::unique_ptr<platform::PageChannel> make_page_channel() = 0;
  virtual std::unique_ptr<platform::ProcessControl> make_process_control() = 0;

  // Main thread, once the loop runs and before the setup hook (the GTK backend creates the
  // window `main` here). A failure ends the run like a failed setup hook.
  virtual tavlin_base::Result<void> ready(App& app) {
    (void)app;
    return {};
  }
};

}  // namespace tavlin_shell
