#pragma once
// The headless backend: the same GLib main loop, no screen. It makes every facility and desktop
// layer the GTK backend makes; what they would have shown or done goes to observers (events,
// notifications, opened URLs, web-view preferences, messages to the page, restarts) and to a
// recording screen (windows, monitors, tray, clipboard: tavlin_shell/ui/headless.hpp).
//
// Threads: built on the main thread before the App; each observer is called on the thread where
// the thing happens, in the order things happen.
// Ownership: the backend, what it makes and whoever holds the screen share the recorded state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/headless.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::headless {

// Set before the App is built; a missing one is not called.
struct Observers {
  std::function<void(const std::string& event, const Json& payload)> event;
  std::function<void(const Notification& notification)> notification;
  std::function<void(const std::string& url)> open_url;
  std::function<void(const std::string& window, platform::InactiveSchedulingPolicy policy)> scheduling_policy;
  std::function<void(const std::string& window, std::uint64_t handler, const Json& message)> page_message;
  std::function<void()> restart;
};

class HeadlessBackend : public Backend {
 public:
  // `screen`: the windows, monitors and tray the facilities show on (a fresh one when null).
  explicit HeadlessBackend(Observers observers = {}, std::shared_ptr<ui::headless::Screen> screen = nullptr);

  // Makes the opener fail with `text` (nothing: it succeeds). Any thread.
  void set_opener_failure(std::optional<std::string> text);
  const std::shared_ptr<ui::headless::Screen>& screen() const { return screen_; }

  std::unique_ptr<Events> make_events() override;
  std::unique_ptr<Opener> make_opener() override;
  std::unique_ptr<Notifier> make_notifier() override;
  std::unique_ptr<ui::Windows> make_windows() override;
  std::unique_ptr<ui::Tray> make_tray() override;
  std::unique_ptr<ui::Clipboard> make_clipboard() override;
  // Web views for the screen's windows, the page channel and process control.
  std::unique_ptr<platform::WebViews> make_webviews() override;
  std::unique_ptr<platform::PageChannel> make_page_channel() override;
  std::unique_ptr<platform::ProcessControl> make_process_control() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ui::headless::Screen> screen_;
};

}  // namespace tavlin_shell::headless
