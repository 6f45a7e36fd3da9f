// The panel layer's window objects on the recording screen: every message a window receives is
// recorded on its state (WindowState::messages), and what it answers is read from there.
#include "screen.hpp"

#include <cstdio>

namespace tavlin_shell::ui::headless {
namespace {

// Formats with printf's %g, which keeps at most six significant digits: 0.5 gives "0.5", 1920
// gives "1920", 1234567 gives "1.23457e+06". 64 bytes hold any double in this format.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
// Booleans appear in log lines as YES or NO, e.g. "setOpaque: NO".
std::string flag(bool value) { return value ? "YES" : "NO"; }

// The screen's state, held weakly: it keeps the window objects, which must not keep it alive in
// turn, or a screen whose windows were never handed to an application would never be freed.
class ScreenRef {
 public:
  // Copying a ScreenRef copies only the weak pointer, so the views and their window share no
  // ownership of the state.
  explicit ScreenRef(const std::shared_ptr<Screen::Shared>& shared) : shared_(shared) {}
  // If the state is already freed, the message is dropped and `change` never runs. Otherwise the
  // state's record takes the mutex, so `change` must not call back into the screen.
  void record(const std::string& label, std::string message,
              const std::function<void(WindowState&)>& change = {}) const {
    if (auto shared = shared_.lock()) shared->record(label, std::move(message), change);
  }
  // The fallback covers both a freed state and a removed label, and callers cannot tell them
  // apart: once the screen is gone, isVisible answers false.
  template <class T>
  T read(const std::string& label, T fallback, const std::function<T(const WindowState&)>& get) const {
    auto shared = shared_.lock();
    return shared ? shared->read<T>(label, fallback, get) : fallback;
  }

 private:
  std::weak_ptr<Screen::Shared> shared_;
};

// Each line it records carries its path as a prefix, e.g. "contentView setWantsLayer: YES".
class HeadlessView : public appkit::NativeView {
 public:
  HeadlessView(ScreenRef shared, std::string label, std::string path)
      : shared_(std::move(shared)), label_(std::move(label)), path_(std::move(path)) {}

  std::vector<std::shared_ptr<appkit::NativeView>> subviews() override { return subviews_; }
  void setAutoresizingMask(std::uint64_t mask) override {
    shared_.record(label_, path_ + " setAutoresizingMask: " + std::to_string(mask));
  }
  void setWantsLayer(bool wants) override {
    shared_.record(label_, path_ + " setWantsLayer: " + flag(wants));
  }
  void setLayerCornerRadius(double radius) override {
    shared_.record(label_, path_ + " layer setCornerRadius: " + number(radius));
  }

  // Public so that the window's constructor can fill it; subviews() hands out a copy of this
  // vector.
  std::vector<std::shared_ptr<appkit::NativeView>> subviews_;

 private:
  ScreenRef shared_;
  std::string label_;
  std::string path_;
};

// The window object: answers from and records into the window's state.
class HeadlessNativeWindow : public appkit::NativeWindow {
 public:
  // Builds the content view and its one subview once, so contentView() returns the same object
  // every time and the subview keeps the path "contentView.subviews[0]".
  HeadlessNativeWindow(const std::shared_ptr<Screen::Shared>& shared, std::string label)
      : shared_(shared), label_(std::move(label)) {
    // A web view's content view holds the web view itself.
    auto content = std::make_shared<HeadlessView>(shared_, label_, "contentView");
    content->subviews_.push_back(std::make_shared<HeadlessView>(shared_, label_, "contentView.subviews[0]"));
    content_ = content;
  }

  std::shared_ptr<const appkit::WindowClass> windowClass() const override { return class_; }
  // The name is read before `cls` is moved. A null class is logged as "NSWindow", and from then on
  // canBecomeKeyWindow answers false and isFloatingPanel returns the stored flag.
  void setWindowClass(std::shared_ptr<const appkit::WindowClass> cls) override {
    std::string name = cls ? std::string(cls->name()) : "NSWindow";
    class_ = std::move(cls);
    shared_.record(label_, "object_setClass: " + name, [&](WindowState& s) { s.class_name = name; });
  }

  void orderFrontRegardless() override {
    shared_.record(label_, "orderFrontRegardless", [](WindowState& s) { s.visible = true; });
  }
  void orderOut() override {
    shared_.record(label_, "orderOut: nil", [](WindowState& s) {
      s.visible = false;
      s.key = false;
    });
  }
  // canBecomeKeyWindow is asked before record because it records by itself; asking it inside the
  // lambda would lock again while record holds the mutex. The window turns key only if it may and
  // is already visible: a hidden window whose class allows key stays non-key.
  void makeKeyWindow() override {
    bool can = canBecomeKeyWindow();
    shared_.record(label_, "makeKeyWindow", [&](WindowState& s) { s.key = can && s.visible; });
  }
  void makeMainWindow() override { shared_.record(label_, "makeMainWindow"); }
  void resignKeyWindow() override {
    shared_.record(label_, "resignKeyWindow", [](WindowState& s) { s.key = false; });
  }
  void resignMainWindow() override { shared_.record(label_, "resignMainWindow"); }
  // Unlike makeKeyWindow, this shows the window first, so the key flag follows the class's answer
  // alone.
  void makeKeyAndOrderFront() override {
    bool can = canBecomeKeyWindow();
    shared_.record(label_, "makeKeyAndOrderFront: nil", [&](WindowState& s) {
      s.visible = true;
      s.key = can;
    });
  }
  std::shared_ptr<appkit::NativeView> contentView() override {
    shared_.record(label_, "contentView");
    return content_;
  }
  // Only the content view is named; any other view, including the content view's own subview, is
  // logged as "view".
  void makeFirstResponder(std::shared_ptr<appkit::NativeView> view) override {
    shared_.record(label_, std::string("makeFirstResponder: ") +
                                (view == nullptr ? "nil" : view == content_ ? "contentView" : "view"));
  }

  // Records and then reads, each under its own lock; the flag is set by orderFrontRegardless and
  // makeKeyAndOrderFront and cleared by orderOut.
  bool isVisible() const override {
    shared_.record(label_, "isVisible");
    return shared_.read<bool>(label_, false, [](const WindowState& s) { return s.visible; });
  }
  // When a class is set, its answer replaces the value from setFloatingPanel; without a class that
  // value is returned, false at first.
  bool isFloatingPanel() const override {
    shared_.record(label_, "isFloatingPanel");
    return class_ ? class_->isFloatingPanel(*this) : floating_;
  }
  bool becomesKeyOnlyIfNeeded() const override {
    shared_.record(label_, "becomesKeyOnlyIfNeeded");
    return becomes_key_only_if_needed_;
  }
  bool canBecomeKeyWindow() const override {
    shared_.record(label_, "canBecomeKeyWindow");
    // A window without a title bar cannot become key unless its class says so.
    return class_ ? class_->canBecomeKeyWindow(*this) : false;
  }
  bool canBecomeMainWindow() const override {
    shared_.record(label_, "canBecomeMainWindow");
    return false;
  }
  bool hidesOnDeactivate() const override {
    shared_.record(label_, "hidesOnDeactivate");
    return hides_on_deactivate_;
  }

  void setLevel(std::int64_t level) override { shared_.record(label_, "setLevel: " + std::to_string(level)); }
  void setFloatingPanel(bool value) override {
    floating_ = value;
    shared_.record(label_, "setFloatingPanel: " + flag(value));
  }
  void setBecomesKeyOnlyIfNeeded(bool value) override {
    becomes_key_only_if_needed_ = value;
    shared_.record(label_, "setBecomesKeyOnlyIfNeeded: " + flag(value));
  }
  void setHidesOnDeactivate(bool value) override {
    hides_on_deactivate_ = value;
    shared_.record(label_, "setHidesOnDeactivate: " + flag(value));
  }
  void setWorksWhenModal(bool value) override { shared_.record(label_, "setWorksWhenModal: " + flag(value)); }
  void setAlphaValue(double alpha) override { shared_.record(label_, "setAlphaValue: " + number(alpha)); }
  void setReleasedWhenClosed(bool value) override {
    shared_.record(label_, "setReleasedWhenClosed: " + flag(value));
  }
  void setContentSize(double width, double height) override {
    shared_.record(label_, "setContentSize: (" + number(width) + ", " + number(height) + ")");
  }
  void setHasShadow(bool value) override { shared_.record(label_, "setHasShadow: " + flag(value)); }
  void setOpaque(bool value) override { shared_.record(label_, "setOpaque: " + flag(value)); }
  void setAcceptsMouseMovedEvents(bool value) override {
    shared_.record(label_, "setAcceptsMouseMovedEvents: " + flag(value));
  }
  void setIgnoresMouseEvents(bool value) override {
    shared_.record(label_, "setIgnoresMouseEvents: " + flag(value));
  }
  void setMovableByWindowBackground(bool value) override {
    shared_.record(label_, "setMovableByWindowBackground: " + flag(value));
  }
  void setCollectionBehavior(std::uint64_t behavior) override {
    shared_.record(label_, "setCollectionBehavior: " + std::to_string(behavior));
  }
  void setStyleMask(std::uint64_t mask) override {
    shared_.record(label_, "setStyleMask: " + std::to_string(mask));
  }
  void setBackgroundColor(appkit::Color color) override {
    shared_.record(label_, std::string("setBackgroundColor: ") +
                                (color == appkit::Color::Clear ? "clearColor" : "windowBackgroundColor"));
  }
  void setFrameTopLeftPoint(double x, double y) override {
    shared_.record(label_, "setFrameTopLeftPoint: (" + number(x) + ", " + number(y) + ")",
                    [&](WindowState& s) { s.frame_top_left = LogicalPosition{x, y}; });
  }

  std::shared_ptr<appkit::WindowDelegate> delegate() const override { return delegate_; }
  // The message is logged before the delegate is replaced; the window keeps the new delegate with
  // a strong pointer.
  void setDelegate(std::shared_ptr<appkit::WindowDelegate> delegate) override {
    shared_.record(label_, std::string("setDelegate: ") + (delegate ? "delegate" : "nil"));
    delegate_ = std::move(delegate);
  }

 private:
  ScreenRef shared_;
  std::string label_;
  std::shared_ptr<const appkit::WindowClass> class_;
  std::shared_ptr<appkit::NativeView> content_;
  std::shared_ptr<appkit::WindowDelegate> delegate_;
  bool floating_ = false;
  bool becomes_key_only_if_needed_ = false;
  bool hides_on_deactivate_ = false;
};

}  // namespace

// The returned object records into `shared` without owning it; its messages are dropped until the
// state holds a window with this label.
std::shared_ptr<appkit::NativeWindow> make_native_window(std::shared_ptr<Screen::Shared> shared, std::string label) {
  return std::make_shared<HeadlessNativeWindow>(shared, std::move(label));
}

}  // namespace tavlin_shell::ui::headless
