/*
 * Implements the desktop layers by reporting to the HeadlessObservers instead of acting on a
 * screen or the process. HeadlessPlatform wraps the observers in one shared_ptr and hands it to
 * every layer it makes, so closures posted to the main loop keep the observers alive. When an
 * observer function is unset, the matching action does nothing but still answers as it would
 * otherwise.
 */
#include "tavlin_shell/platform/headless.hpp"

#include <algorithm>

#include "tavlin_shell/app.hpp"

namespace tavlin_shell::platform {
namespace {

// Preferences that report what was set instead of configuring a web view.
class RecordedPreferences : public WebViewPreferences {
 public:
  RecordedPreferences(std::string window, const HeadlessObservers& observers)
      : window_(std::move(window)), observers_(observers) {}
  // Passes the window label and the policy to the scheduling_policy observer, when one is set.
  void set_inactive_scheduling_policy(InactiveSchedulingPolicy policy) override {
    if (observers_.scheduling_policy) observers_.scheduling_policy(window_, policy);
  }

 private:
  std::string window_;
  // A reference, which stays valid because the run closure in with_preferences holds a share of
  // the observers while it runs.
  const HeadlessObservers& observers_;
};

class HeadlessWebViews : public WebViews {
 public:
  HeadlessWebViews(std::shared_ptr<const HeadlessObservers> observers, std::vector<std::string> windows)
      : observers_(std::move(observers)), windows_(std::move(windows)) {}

  Result<void> start(App& app) override {
    // with_preferences needs the App to test for the main thread and to post to it.
    app_ = &app;
    return {};
  }
  bool has_window(std::string_view label) const override {
    // A label counts as a window only when it was among the labels given to the HeadlessPlatform.
    return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
  }
  Result<void> with_preferences(std::string_view label,
                                std::function<void(WebViewPreferences&)> step) override {
    // An unknown label fails before anything is run or posted; otherwise success is answered even
    // when step will run later on the main loop.
    if (!has_window(label)) return fail("window not found: " + std::string(label));
    // The closure owns copies of the label and of step, plus a share of the observers, so it can
    // outlive this call.
    auto run = [observers = observers_, window = std::string(label), step = std::move(step)] {
      RecordedPreferences preferences(window, *observers);
      step(preferences);
    };
    if (app_->is_main_thread()) {
      run();
    } else {
      app_->post_main(std::move(run));
    }
    return {};
  }

 private:
  std::shared_ptr<const HeadlessObservers> observers_;
  std::vector<std::string> windows_;
  App* app_ = nullptr;
};

class HeadlessPageChannel : public PageChannel {
 public:
  explicit HeadlessPageChannel(std::shared_ptr<const HeadlessObservers> observers)
      : observers_(std::move(observers)) {}
  void deliver(const std::string& window, std::uint64_t handler, const Json& message) override {
    if (observers_->page_message) observers_->page_message(window, handler, message);
  }

 private:
  std::shared_ptr<const HeadlessObservers> observers_;
};

class HeadlessProcessControl : public ProcessControl {
 public:
  explicit HeadlessProcessControl(std::shared_ptr<const HeadlessObservers> observers)
      : observers_(std::move(observers)) {}
  Result<void> restart() override {
    // Nothing is replaced: the observer is told and success is returned, so the caller still sends
    // its answer.
    if (observers_->restart) observers_->restart();
    return {};
  }

 private:
  std::shared_ptr<const HeadlessObservers> observers_;
};

}  // namespace

HeadlessPlatform::HeadlessPlatform(HeadlessObservers observers, std::vector<std::string> windows)
    : observers_(std::make_shared<const HeadlessObservers>(std::move(observers))), windows_(std::move(windows)) {}

std::unique_ptr<WebViews> HeadlessPlatform::make_webviews() {
  return std::make_unique<HeadlessWebViews>(observers_, windows_);
}
std::unique_ptr<PageChannel> HeadlessPlatform::make_page_channel() {
  return std::make_unique<HeadlessPageChannel>(observers_);
}
std::unique_ptr<ProcessControl> HeadlessPlatform::make_process_control() {
  return std::make_unique<HeadlessProcessControl>(observers_);
}

}  // namespace tavlin_shell::platform
