// Windows on the recording screen: their sizes, places and visibility, what the shell's Window
// answers from them (the monitors it sees included), and the Windows facility.
#include "screen.hpp"

#include <cmath>

namespace tavlin_shell::ui::headless {
namespace {

// Holds only the label. Every call looks the window up under the lock, so once remove_window has
// run, each call fails with "window <label> is closed" instead of touching removed state.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::shared_ptr<Screen::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  tavlin_base::Result<void> set_size(LogicalSize size) override {
    std::lock_guard lock(shared_->mutex);
    WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    state->size = size;
    // Drops any outer size a test pinned, so the next outer_size() is computed from the new
    // logical size again.
    state->outer_size.reset();
    return {};
  }
  // Answers in this order: a set error, then a pinned outer size, else the logical size times the
  // scale factor rounded to nearest. For example, 400 by 637.5 at scale 2 gives 800 by 1275.
  tavlin_base::Result<PhysicalSize> outer_size() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    if (state->outer_size_error) return tavlin_base::fail(*state->outer_size_error);
    if (state->outer_size) return *state->outer_size;
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(state->size.width * state->scale_factor)),
                        static_cast<std::uint32_t>(std::lround(state->size.height * state->scale_factor))};
  }
  tavlin_base::Result<PhysicalPosition> outer_position() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    return state->outer_position;
  }
  tavlin_base::Result<double> scale_factor() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    if (state->scale_factor_error) return tavlin_base::fail(*state->scale_factor_error);
    return state->scale_factor;
  }
  tavlin_base::Result<double> page_scale() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    return state->page_scale;
  }
  tavlin_base::Result<bool> is_visible() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    return state->visible;
  }
  tavlin_base::Result<void> set_arrow(Arrow arrow) override {
    std::lock_guard lock(shared_->mutex);
    WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    state->arrow = arrow;
    return {};
  }
  // Nothing reads text out on the recording screen.
  tavlin_base::Result<void> announce(const std::string&) override { return {}; }
  // Answers from the screen's shared monitor list rather than from the window, so every window
  // sees the same list and the same error.
  tavlin_base::Result<std::vector<Monitor>> available_monitors() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->monitors_error) return tavlin_base::fail(*shared_->monitors_error);
    return shared_->monitors;
  }
  // A primary index that is unset, or past the end of the monitor list, gives an empty answer
  // rather than an error.
  tavlin_base::Result<std::optional<Monitor>> primary_monitor() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->primary_error) return tavlin_base::fail(*shared_->primary_error);
    std::optional<Monitor> primary;
    if (shared_->primary && *shared_->primary < shared_->monitors.size()) {
      primary = shared_->monitors[*shared_->primary];
    }
    return primary;
  }
  // The app pointer is copied under the lock and post_main is called after the lock is released,
  // so the screen's mutex is never held while App takes the task. A set error is checked before
  // the drop flag.
  tavlin_base::Result<void> run_on_main_thread(std::function<void()> task) override {
    App* app = nullptr;
    {
      std::lock_guard lock(shared_->mutex);
      const WindowState* state = find();
      if (state == nullptr) return tavlin_base::fail(closed());
      if (state->run_on_main_error) return tavlin_base::fail(*state->run_on_main_error);
      if (state->drop_main_tasks) return {};  // `task` is released here, unrun
      app = shared_->app;
    }
    // The pointer is null before the Windows facility's start() and again once that facility is
    // destroyed.
    if (app == nullptr) return tavlin_base::fail("the event loop is not running");
    app->post_main(std::move(task));
    return {};
  }
  // Returns the object add_window created for this label, shared rather than copied, so repeated
  // calls for one window give the same object.
  tavlin_base::Result<std::shared_ptr<appkit::NativeWindow>> native_window() override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return tavlin_base::fail(closed());
    if (state->native_window_error) return tavlin_base::fail(*state->native_window_error);
    auto found = shared_->natives.find(label_);
    return found->second;
  }

 private:
  // Under the lock.
  WindowState* find() const {
    auto found = shared_->windows.find(label_);
    return found == shared_->windows.end() ? nullptr : &found->second;
  }
  std::string closed() const { return "window " + label_ + " is closed"; }

  std::shared_ptr<Screen::Shared> shared_;
  std::string label_;
};

class HeadlessWindows : public Windows {
 public:
  explicit HeadlessWindows(std::shared_ptr<Screen::Shared> shared) : shared_(std::move(shared)) {}
  // Records the application so run_on_main_thread can post tasks; until this runs, every such call
  // fails.
  tavlin_base::Result<void> start(App& app) override {
    std::lock_guard lock(shared_->mutex);
    shared_->app = &app;
    return {};
  }
  ~HeadlessWindows() override {
    // The window objects point back at the shared state: with the application gone, the screen's
    // hold on them ends that cycle (other holders keep theirs). Released outside the lock.
    std::map<std::string, std::shared_ptr<appkit::NativeWindow>, std::less<>> natives;
    std::lock_guard lock(shared_->mutex);
    shared_->app = nullptr;
    natives.swap(shared_->natives);
  }
  // The lock covers only the existence check. A window removed right after it yields a handle
  // whose calls report the window closed.
  std::shared_ptr<Window> get(std::string_view label) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->windows.contains(label)) return nullptr;
    }
    return std::make_shared<HeadlessWindow>(shared_, std::string(label));
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
};

}  // namespace

std::unique_ptr<Windows> make_windows(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessWindows>(std::move(shared));
}

// A label that already exists gets default state again, plus a fresh window object in place of the
// old one.
void Screen::add_window(const std::string& label) {
  std::lock_guard lock(shared_->mutex);
  shared_->windows[label] = WindowState{};
  shared_->natives[label] = make_native_window(shared_, label);
}
void Screen::remove_window(std::string_view label) {
  // Removing an unknown label does nothing. Erasing the state is what makes existing handles
  // report the window closed.
  std::shared_ptr<appkit::NativeWindow> native;  // released after the lock
  std::lock_guard lock(shared_->mutex);
  if (auto found = shared_->windows.find(label); found != shared_->windows.end()) shared_->windows.erase(found);
  if (auto found = shared_->natives.find(label); found != shared_->natives.end()) {
    native = std::move(found->second);
    shared_->natives.erase(found);
  }
}
// change runs under the lock, so it must not call back into the screen. For an unknown label it is
// not run, and the result is false.
bool Screen::update_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return false;
  change(found->second);
  return true;
}
// A copy taken under the lock; changes made later do not appear in it.
std::optional<WindowState> Screen::window(std::string_view label) const { return shared_->copy_of(shared_->windows, label); }

}  // namespace tavlin_shell::ui::headless
