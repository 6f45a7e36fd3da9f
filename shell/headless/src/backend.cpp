/*
 * Implements the headless backend: each facility holds the same Shared record and passes what it
 * would have done to the matching observer, doing nothing when that observer is empty. Windows,
 * tray and clipboard are built on the screen's own shared state instead, so whoever holds the
 * Screen reads what they recorded. The opener is the only facility here that can be made to fail,
 * through a text kept under the mutex. Web-view preference steps run on the main thread, which
 * requires start to have handed over the App first.
 */
#include "tavlin_shell/headless.hpp"

#include <mutex>

#include "screen.hpp"
#include "tavlin_shell/app.hpp"

namespace tavlin_shell::headless {

struct HeadlessBackend::Shared {
  Observers observers;  // set once, before anything is made
  // The same Screen the backend holds, so facilities that outlive the backend keep it alive.
  std::shared_ptr<ui::headless::Screen> screen;
  std::mutex mutex;
  std::optional<std::string> opener_failure;  // guarded by mutex
};

namespace {

using SharedState = std::shared_ptr<HeadlessBackend::Shared>;

class HeadlessEvents : public Events {
 public:
  explicit HeadlessEvents(SharedState shared) : shared_(std::move(shared)) {}
  // Runs on the emitting thread without a lock, which relies on observers being set before
  // anything is made.
  void emit(const std::string& event, const Json& payload) override {
    if (shared_->observers.event) shared_->observers.event(event, payload);
  }

 private:
  SharedState shared_;
};

class HeadlessNotifier : public Notifier {
 public:
  explicit HeadlessNotifier(SharedState shared) : shared_(std::move(shared)) {}
  // Always succeeds; notifications have no failure switch here.
  tavlin_base::Result<void> show(const Notification& notification) override {
    if (shared_->observers.notification) shared_->observers.notification(notification);
    return {};
  }

 private:
  SharedState shared_;
};

class HeadlessOpener : public Opener {
 public:
  explicit HeadlessOpener(SharedState shared) : shared_(std::move(shared)) {}
  // The lock is released before the observer runs, so the observer may call set_opener_failure
  // without deadlocking on the non-recursive mutex. A set failure returns before the observer is
  // called.
  tavlin_base::Result<void> open_url(const std::string& url) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->opener_failure) return tavlin_base::fail(*shared_->opener_failure);
    }
    if (shared_->observers.open_url) shared_->observers.open_url(url);
    return {};
  }

 private:
  SharedState shared_;
};

// Preferences that report what was set instead of configuring a web view.
class RecordedPreferences : public platform::WebViewPreferences {
 public:
  RecordedPreferences(std::string window, SharedState shared) : window_(std::move(window)), shared_(std::move(shared)) {}
  // The observer also receives the window label, so a test can tell which window's policy changed.
  void set_inactive_scheduling_policy(platform::InactiveSchedulingPolicy policy) override {
    if (shared_->observers.scheduling_policy) shared_->observers.scheduling_policy(window_, policy);
  }

 private:
  std::string window_;
  SharedState shared_;
};

// Every window on the screen holds a web view.
class HeadlessWebViews : public platform::WebViews {
 public:
  explicit HeadlessWebViews(SharedState shared) : shared_(std::move(shared)) {}

  // Only records the App; with_preferences dereferences it, so start must be called before that.
  tavlin_base::Result<void> start(App& app) override {
    app_ = &app;
    return {};
  }
  // A web view exists for exactly those labels the screen currently has a window for.
  bool has_window(std::string_view label) const override { return shared_->screen->window(label).has_value(); }
  tavlin_base::Result<void> with_preferences(std::string_view label,
                                std::function<void(platform::WebViewPreferences&)> step) override {
    if (!has_window(label)) return tavlin_base::fail("window not found: " + std::string(label));
    // The label and step are moved into a callable that may outlive this call when it is posted.
    // The preferences object exists only while the step runs.
    auto run = [shared = shared_, window = std::string(label), step = std::move(step)] {
      RecordedPreferences preferences(window, shared);
      step(preferences);
    };
    // On the main thread the step runs before this returns. Elsewhere it is posted, and success is
    // returned before it has run.
    if (app_->is_main_thread()) {
      run();
    } else {
      app_->post_main(std::move(run));
    }
    return {};
  }

 private:
  SharedState shared_;
  App* app_ = nullptr;
};

class HeadlessPageChannel : public platform::PageChannel {
 public:
  explicit HeadlessPageChannel(SharedState shared) : shared_(std::move(shared)) {}
  void deliver(const std::string& window, std::uint64_t handler, const Json& message) override {
    if (shared_->observers.page_message) shared_->observers.page_message(window, handler, message);
  }

 private:
  SharedState shared_;
};

class HeadlessProcessControl : public platform::ProcessControl {
 public:
  explicit HeadlessProcessControl(SharedState shared) : shared_(std::move(shared)) {}
  // Always succeeds; whether the restart happens is up to the observer.
  tavlin_base::Result<void> restart() override {
    if (shared_->observers.restart) shared_->observers.restart();
    return {};
  }

 private:
  SharedState shared_;
};

}  // namespace

// A null screen gets a fresh one, and Shared points at the same screen that screen() returns.
HeadlessBackend::HeadlessBackend(Observers observers, std::shared_ptr<ui::headless::Screen> screen)
    : shared_(std::make_shared<Shared>()),
      screen_(screen ? std::move(screen) : std::make_shared<ui::headless::Screen>()) {
  shared_->observers = std::move(observers);
  shared_->screen = screen_;
}

// Locked, so it may be called from any thread while the opener is in use.
void HeadlessBackend::set_opener_failure(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->opener_failure = std::move(text);
}

std::unique_ptr<Events> HeadlessBackend::make_events() { return std::make_unique<HeadlessEvents>(shared_); }
std::unique_ptr<Opener> HeadlessBackend::make_opener() { return std::make_unique<HeadlessOpener>(shared_); }
std::unique_ptr<Notifier> HeadlessBackend::make_notifier() { return std::make_unique<HeadlessNotifier>(shared_); }
// The UI facilities take the Screen's private Shared, reachable through the friend declaration,
// rather than the backend's own.
std::unique_ptr<ui::Windows> HeadlessBackend::make_windows() { return ui::headless::make_windows(screen_->shared_); }
std::unique_ptr<ui::Tray> HeadlessBackend::make_tray() { return ui::headless::make_tray(screen_->shared_); }
std::unique_ptr<ui::Clipboard> HeadlessBackend::make_clipboard() {
  return ui::headless::make_clipboard(screen_->shared_);
}
std::unique_ptr<platform::WebViews> HeadlessBackend::make_webviews() {
  return std::make_unique<HeadlessWebViews>(shared_);
}
std::unique_ptr<platform::PageChannel> HeadlessBackend::make_page_channel() {
  return std::make_unique<HeadlessPageChannel>(shared_);
}
std::unique_ptr<platform::ProcessControl> HeadlessBackend::make_process_control() {
  return std::make_unique<HeadlessProcessControl>(shared_);
}

}  // namespace tavlin_shell::headless
