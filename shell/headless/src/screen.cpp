/*
 * Keeps the recording screen's whole state in one Screen::Shared behind a single mutex, and hands
 * the window, tray and clipboard facilities shared pointers to it. Tests drive it through Screen:
 * they add and remove windows, lay out monitors, and store error texts or per-step tray failures
 * that the facilities then return instead of results. Window and tray-icon handles keep only a
 * label or id and look their state up on every call. Most calls on a window object append a line
 * to that window's message list. Handlers, window objects and the application pointer are copied
 * under the lock, and the call that uses them runs after the lock is released.
 */
#include "screen.hpp"

#include <cmath>
#include <cstdio>

namespace tavlin_shell::ui::headless {
namespace {

// Formats with printf's %g: at most six significant digits and no trailing zeros, so 2.25 gives
// "2.25" and 0.1 + 0.2 gives "0.3".
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
std::string flag(bool value) { return value ? "YES" : "NO"; }

class HeadlessView;

}  // namespace

// Every facility, handle and window object holds a shared_ptr to this state, so it lives as long
// as any one of them.
struct Screen::Shared {
  // Mutable so that const readers such as read, failure and the window handle's getters can lock
  // it. It is not recursive, so nothing may lock it again while it is held.
  mutable std::mutex mutex;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  // When set, available_monitors fails with this text instead of returning the list; primary_error
  // does the same for primary_monitor.
  std::optional<std::string> monitors_error;
  std::optional<std::string> primary_error;
  // std::less<> lets lookups take a string_view without building a string. Every label in natives
  // is also a key here: add_window and remove_window change both maps, and the facility's
  // destructor only empties natives.
  std::map<std::string, WindowState, std::less<>> windows;
  // The window objects outlive their windows' removal while someone holds them.
  std::map<std::string, std::shared_ptr<appkit::NativeWindow>, std::less<>> natives;

  // Built from the spec at creation. set_checked and set_enabled edit the menu held here, not the
  // copy of the spec kept in icon_handlers.
  std::map<std::string, TrayIconState, std::less<>> icons;
  std::map<std::string, TrayIconSpec, std::less<>> icon_handlers;
  std::optional<Rect> tray_rect;
  std::optional<std::string> tray_rect_error;
  // A step listed here makes the matching tray call fail with the stored text; a step that is not
  // listed succeeds.
  std::map<TrayStep, std::string> tray_failures;

  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;

  // Cleared again when the facility is destroyed; run_on_main_thread fails while it is null.
  App* app = nullptr;  // set when the Windows facility starts

  // Records a message on `label`'s window (if it still exists) and applies `change`.
  void record(const std::string& label, std::string message,
              const std::function<void(WindowState&)>& change = {}) {
    std::lock_guard lock(mutex);
    auto found = windows.find(label);
    if (found == windows.end()) return;
    found->second.messages.push_back(std::move(message));
    // `change` runs while the mutex is held, so it must not call record, read or anything else
    // that locks.
    if (change) change(found->second);
  }
  // Returns `fallback` for an unknown label; otherwise returns what `get` computes from the state
  // while the mutex is held.
  template <class T>
  T read(const std::string& label, T fallback, const std::function<T(const WindowState&)>& get) const {
    std::lock_guard lock(mutex);
    auto found = windows.find(label);
    return found == windows.end() ? fallback : get(found->second);
  }
  // Copies the text out under the lock, so callers test it first and take the lock separately
  // afterwards, as create_icon does.
  std::optional<std::string> failure(TrayStep step) const {
    std::lock_guard lock(mutex);
    auto found = tray_failures.find(step);
    if (found == tray_failures.end()) return std::nullopt;
    return found->second;
  }
};

namespace {

// Each line it records is prefixed with its path, e.g. "contentView.subviews[0] layer
// setCornerRadius: 8".
class HeadlessView : public appkit::NativeView {
 public:
  HeadlessView(std::shared_ptr<Screen::Shared> shared, std::string label, std::string path)
      : shared_(std::move(shared)), label_(std::move(label)), path_(std::move(path)) {}

  std::vector<std::shared_ptr<appkit::NativeView>> subviews() override { return subviews_; }
  void setAutoresizingMask(std::uint64_t mask) override {
    shared_->record(label_, path_ + " setAutoresizingMask: " + std::to_string(mask));
  }
  void setWantsLayer(bool wants) override {
    shared_->record(label_, path_ + " setWantsLayer: " + flag(wants));
  }
  void setLayerCornerRadius(double radius) override {
    shared_->record(label_, path_ + " layer setCornerRadius: " + number(radius));
  }

  // subviews() returns a copy of this vector, so changing the returned vector leaves this one
  // unchanged.
  std::vector<std::shared_ptr<appkit::NativeView>> subviews_;

 private:
  std::shared_ptr<Screen::Shared> shared_;
  std::string label_;
  std::string path_;
};

// The window object: answers from and records into the window's state.
class HeadlessNativeWindow : public appkit::NativeWindow {
 public:
  // Holds the state strongly while the state's natives map holds this object; remove_window and
  // ~HeadlessWindows drop the map's reference and so end that cycle.
  HeadlessNativeWindow(std::shared_ptr<Screen::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {
    // A web view's content view holds the web view itself.
    auto content = std::make_shared<HeadlessView>(shared_, label_, "contentView");
    content->subviews_.push_back(std::make_shared<HeadlessView>(shared_, label_, "contentView.subviews[0]"));
    content_ = content;
  }

  std::shared_ptr<const appkit::WindowClass> windowClass() const override { return class_; }
  void setWindowClass(std::shared_ptr<const appkit::WindowClass> cls) override {
    std::string name = cls ? std::string(cls->name()) : "NSWindow";
    class_ = std::move(cls);
    shared_->record(label_, "object_setClass: " + name, [&](WindowState& s) { s.class_name = name; });
  }

  void orderFrontRegardless() override {
    shared_->record(label_, "orderFrontRegardless", [](WindowState& s) { s.visible = true; });
  }
  void orderOut() override {
    shared_->record(label_, "orderOut: nil", [](WindowState& s) {
      s.visible = false;
      s.key = false;
    });
  }
  // canBecomeKeyWindow runs before record because it records and locks by itself. The log
  // therefore reads "canBecomeKeyWindow" then "makeKeyWindow". The window becomes key only if its
  // class allows it and it is already visible.
  void makeKeyWindow() override {
    bool can = canBecomeKeyWindow();
    shared_->record(label_, "makeKeyWindow", [&](WindowState& s) { s.key = can && s.visible; });
  }
  void makeMainWindow() override { shared_->record(label_, "makeMainWindow"); }
  void resignKeyWindow() override {
    shared_->record(label_, "resignKeyWindow", [](WindowState& s) { s.key = false; });
  }
  void resignMainWindow() override { shared_->record(label_, "resignMainWindow"); }
  // Sets visible first, so here the key flag equals the class's answer alone.
  void makeKeyAndOrderFront() override {
    bool can = canBecomeKeyWindow();
    shared_->record(label_, "makeKeyAndOrderFront: nil", [&](WindowState& s) {
      s.visible = true;
      s.key = can;
    });
  }
  std::shared_ptr<appkit::NativeView> contentView() override {
    shared_->record(label_, "contentView");
    return content_;
  }
  // Only the content view is named; any other view, including the content view's own subview, is
  // logged as "view".
  void makeFirstResponder(std::shared_ptr<appkit::NativeView> view) override {
    shared_->record(label_, std::string("makeFirstResponder: ") +
                                (view == nullptr ? "nil" : view == content_ ? "contentView" : "view"));
  }

  // Records first and reads afterwards, each under its own lock. The answer is the stored flag set
  // by orderFrontRegardless and makeKeyAndOrderFront and cleared by orderOut.
  bool isVisible() const override {
    shared_->record(label_, "isVisible");
    return shared_->read<bool>(label_, false, [](const WindowState& s) { return s.visible; });
  }
  // When a class is set, its answer replaces the value from setFloatingPanel; without a class that
  // value is returned, false at first.
  bool isFloatingPanel() const override {
    shared_->record(label_, "isFloatingPanel");
    return class_ ? class_->isFloatingPanel(*this) : floating_;
  }
  bool becomesKeyOnlyIfNeeded() const override {
    shared_->record(label_, "becomesKeyOnlyIfNeeded");
    return becomes_key_only_if_needed_;
  }
  bool canBecomeKeyWindow() const override {
    shared_->record(label_, "canBecomeKeyWindow");
    // A window without a title bar cannot become key unless its class says so.
    return class_ ? class_->canBecomeKeyWindow(*this) : false;
  }
  bool canBecomeMainWindow() const override {
    shared_->record(label_, "canBecomeMainWindow");
    return false;
  }
  bool hidesOnDeactivate() const override {
    shared_->record(label_, "hidesOnDeactivate");
    return hides_on_deactivate_;
  }

  void setLevel(std::int64_t level) override { shared_->record(label_, "setLevel: " + std::to_string(level)); }
  void setFloatingPanel(bool value) override {
    floating_ = value;
    shared_->record(label_, "setFloatingPanel: " + flag(value));
  }
  void setBecomesKeyOnlyIfNeeded(bool value) override {
    becomes_key_only_if_needed_ = value;
    shared_->record(label_, "setBecomesKeyOnlyIfNeeded: " + flag(value));
  }
  void setHidesOnDeactivate(bool value) override {
    hides_on_deactivate_ = value;
    shared_->record(label_, "setHidesOnDeactivate: " + flag(value));
  }
  void setWorksWhenModal(bool value) override { shared_->record(label_, "setWorksWhenModal: " + flag(value)); }
  void setAlphaValue(double alpha) override { shared_->record(label_, "setAlphaValue: " + number(alpha)); }
  void setReleasedWhenClosed(bool value) override {
    shared_->record(label_, "setReleasedWhenClosed: " + flag(value));
  }
  // Only logged: the window's size in its state stays as it was, so outer_size does not follow
  // this call.
  void setContentSize(double width, double height) override {
    shared_->record(label_, "setContentSize: (" + number(width) + ", " + number(height) + ")");
  }
  void setHasShadow(bool value) override { shared_->record(label_, "setHasShadow: " + flag(value)); }
  void setOpaque(bool value) override { shared_->record(label_, "setOpaque: " + flag(value)); }
  void setAcceptsMouseMovedEvents(bool value) override {
    shared_->record(label_, "setAcceptsMouseMovedEvents: " + flag(value));
  }
  void setIgnoresMouseEvents(bool value) override {
    shared_->record(label_, "setIgnoresMouseEvents: " + flag(value));
  }
  void setMovableByWindowBackground(bool value) override {
    shared_->record(label_, "setMovableByWindowBackground: " + flag(value));
  }
  // Bit flags are logged as one decimal number.
  void setCollectionBehavior(std::uint64_t behavior) override {
    shared_->record(label_, "setCollectionBehavior: " + std::to_string(behavior));
  }
  void setStyleMask(std::uint64_t mask) override {
    shared_->record(label_, "setStyleMask: " + std::to_string(mask));
  }
  // Every colour other than Clear is logged as windowBackgroundColor.
  void setBackgroundColor(appkit::Color color) override {
    shared_->record(label_, std::string("setBackgroundColor: ") +
                                (color == appkit::Color::Clear ? "clearColor" : "windowBackgroundColor"));
  }
  // Besides the log line, stores the point in frame_top_left, where tests can read it through
  // Screen::window.
  void setFrameTopLeftPoint(double x, double y) override {
    shared_->record(label_, "setFrameTopLeftPoint: (" + number(x) + ", " + number(y) + ")",
                    [&](WindowState& s) { s.frame_top_left = LogicalPosition{x, y}; });
  }

  std::shared_ptr<appkit::WindowDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::shared_ptr<appkit::WindowDelegate> delegate) override {
    shared_->record(label_, std::string("setDelegate: ") + (delegate ? "delegate" : "nil"));
    delegate_ = std::move(delegate);
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
  std::string label_;
  std::shared_ptr<const appkit::WindowClass> class_;
  std::shared_ptr<appkit::NativeView> content_;
  std::shared_ptr<appkit::WindowDelegate> delegate_;
  bool floating_ = false;
  bool becomes_key_only_if_needed_ = false;
  bool hides_on_deactivate_ = false;
};

// Keeps only the label and looks the window up again on each call. After remove_window every call
// fails with "window <label> is closed"; once a window is added again under that label, the handle
// reaches it.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::shared_ptr<Screen::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  // Clears any outer size a test stored, so outer_size goes back to deriving its value from this
  // size.
  Result<void> set_size(LogicalSize size) override {
    std::lock_guard lock(shared_->mutex);
    WindowState* state = find();
    if (state == nullptr) return fail(closed());
    state->size = size;
    state->outer_size.reset();
    return {};
  }
  // A stored error comes first, then a stored size. Otherwise the size is multiplied by the scale
  // and rounded, halves away from zero: 801 x 600 at scale 1.25 gives 1001.25 x 750, which becomes
  // 1001 x 750.
  Result<PhysicalSize> outer_size() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return fail(closed());
    if (state->outer_size_error) return fail(*state->outer_size_error);
    if (state->outer_size) return *state->outer_size;
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(state->size.width * state->scale_factor)),
                        static_cast<std::uint32_t>(std::lround(state->size.height * state->scale_factor))};
  }
  Result<PhysicalPosition> outer_position() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return fail(closed());
    return state->outer_position;
  }
  Result<double> scale_factor() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return fail(closed());
    if (state->scale_factor_error) return fail(*state->scale_factor_error);
    return state->scale_factor;
  }
  Result<bool> is_visible() const override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return fail(closed());
    return state->visible;
  }
  Result<std::vector<Monitor>> available_monitors() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->monitors_error) return fail(*shared_->monitors_error);
    return shared_->monitors;
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->primary_error) return fail(*shared_->primary_error);
    std::optional<Monitor> primary;
    // An unset or out-of-range index gives an empty optional, not an error: with two monitors and
    // a primary index of 5 the result is none.
    if (shared_->primary && *shared_->primary < shared_->monitors.size()) {
      primary = shared_->monitors[*shared_->primary];
    }
    return primary;
  }
  // The checks run in this order: closed, stored error, dropping. A window set to drop tasks
  // reports success even when no event loop is running. The application pointer is read under the
  // lock, and post_main is called only after the lock is released.
  Result<void> run_on_main_thread(std::function<void()> task) override {
    App* app = nullptr;
    {
      std::lock_guard lock(shared_->mutex);
      const WindowState* state = find();
      if (state == nullptr) return fail(closed());
      if (state->run_on_main_error) return fail(*state->run_on_main_error);
      if (state->drop_main_tasks) return {};  // `task` is released here, unrun
      app = shared_->app;
    }
    if (app == nullptr) return fail("the event loop is not running");
    app->post_main(std::move(task));
    return {};
  }
  // On success returns the same object the screen keeps for this label, so whatever it receives
  // lands in this window's log.
  Result<std::shared_ptr<appkit::NativeWindow>> native_window() override {
    std::lock_guard lock(shared_->mutex);
    const WindowState* state = find();
    if (state == nullptr) return fail(closed());
    if (state->native_window_error) return fail(*state->native_window_error);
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
  // Only stores the application; calling it again replaces the stored pointer.
  Result<void> start(App& app) override {
    std::lock_guard lock(shared_->mutex);
    shared_->app = &app;
    return {};
  }
  ~HeadlessWindows() override {
    // The window objects point back at the shared state: with the application gone, the screen's
    // hold on them ends that cycle (other holders keep theirs). Released outside the lock.
    std::map<std::string, std::shared_ptr<appkit::NativeWindow>, std::less<>> natives;
    // The lock is declared after `natives`, so it is released first, and the swapped-out window
    // objects are destroyed with the mutex already free.
    std::lock_guard lock(shared_->mutex);
    shared_->app = nullptr;
    natives.swap(shared_->natives);
  }
  // Existence is checked only at this moment; each call returns a new handle.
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

// Keeps only the icon id; each change looks the icon's state up again under the lock.
class HeadlessTrayIcon : public TrayIcon {
 public:
  HeadlessTrayIcon(std::shared_ptr<Screen::Shared> shared, std::string id)
      : shared_(std::move(shared)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

  Result<void> set_checked(std::string_view item_id, bool checked) override {
    // Only check items accept a checked state; for any other kind the error names the item.
    return change(item_id, [checked](MenuEntry& entry) -> Result<void> {
      if (entry.kind != MenuEntry::Kind::Check) return fail("menu item " + entry.id + " is not a check item");
      entry.checked = checked;
      return {};
    });
  }
  Result<void> set_enabled(std::string_view item_id, bool enabled) override {
    return change(item_id, [enabled](MenuEntry& entry) -> Result<void> {
      entry.enabled = enabled;
      return {};
    });
  }
  Result<std::optional<Rect>> rect() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->tray_rect_error) return fail(*shared_->tray_rect_error);
    return shared_->tray_rect;
  }

 private:
  // Depth-first in menu order: a submenu is searched through its children, while separators and
  // submenu entries never match. With duplicate ids the first one found is returned.
  static MenuEntry* find(std::vector<MenuEntry>& entries, std::string_view item_id) {
    for (MenuEntry& entry : entries) {
      if (entry.kind == MenuEntry::Kind::Submenu) {
        if (MenuEntry* inner = find(entry.children, item_id)) return inner;
      } else if (entry.kind != MenuEntry::Kind::Separator && entry.id == item_id) {
        return &entry;
      }
    }
    return nullptr;
  }
  // A missing icon and a missing item give the same error text. `apply` runs under the mutex, so
  // the lookup and the edit happen together.
  Result<void> change(std::string_view item_id, const std::function<Result<void>(MenuEntry&)>& apply) {
    std::lock_guard lock(shared_->mutex);
    auto icon = shared_->icons.find(id_);
    MenuEntry* entry = icon == shared_->icons.end() ? nullptr : find(icon->second.menu.entries, item_id);
    if (entry == nullptr) return fail("no menu item with id " + std::string(item_id));
    return apply(*entry);
  }

  std::shared_ptr<Screen::Shared> shared_;
  std::string id_;
};

class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(std::shared_ptr<Screen::Shared> shared) : shared_(std::move(shared)) {}

  // Each builder first asks failure() for its own step and returns that text as an error, so a
  // test can make one chosen step of building a tray fail.
  Result<Image> load_image(const std::filesystem::path& png_file) override {
    if (auto text = shared_->failure(TrayStep::LoadImage)) return fail(*text);
    return read_png_header(png_file);
  }
  Result<MenuEntry> item(std::string id, std::string text, bool enabled) override {
    if (auto failure = shared_->failure(TrayStep::Item)) return fail(*failure);
    return MenuEntry{MenuEntry::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
  }
  Result<MenuEntry> check_item(std::string id, std::string text, bool enabled, bool checked) override {
    if (auto failure = shared_->failure(TrayStep::CheckItem)) return fail(*failure);
    return MenuEntry{MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
  }
  Result<MenuEntry> separator() override {
    if (auto failure = shared_->failure(TrayStep::Separator)) return fail(*failure);
    return MenuEntry{MenuEntry::Kind::Separator, {}, {}, true, false, {}};
  }
  Result<MenuEntry> submenu(std::string text, bool enabled, std::vector<MenuEntry> children) override {
    if (auto failure = shared_->failure(TrayStep::Submenu)) return fail(*failure);
    return MenuEntry{MenuEntry::Kind::Submenu, {}, std::move(text), enabled, false, std::move(children)};
  }
  Result<Menu> menu(std::vector<MenuEntry> entries) override {
    if (auto failure = shared_->failure(TrayStep::Menu)) return fail(*failure);
    return Menu{std::move(entries)};
  }
  Result<std::shared_ptr<TrayIcon>> create_icon(TrayIconSpec spec) override {
    if (auto failure = shared_->failure(TrayStep::CreateIcon)) return fail(*failure);
    // The failure check above takes the lock by itself, so the lock is taken only after it
    // returns.
    std::lock_guard lock(shared_->mutex);
    // A duplicate id replaces the earlier icon's state and handlers. The state gets its own copy
    // of the menu, which is the copy later edits change.
    shared_->icons[spec.id] = TrayIconState{spec.id, spec.icon, spec.icon_as_template, spec.tooltip,
                                            spec.menu, spec.menu_on_left_click};
    // Copied before `spec` is moved into the handler map.
    std::string id = spec.id;
    shared_->icon_handlers[id] = std::move(spec);
    return std::shared_ptr<TrayIcon>(std::make_shared<HeadlessTrayIcon>(shared_, id));
  }
  std::shared_ptr<TrayIcon> icon(std::string_view id) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->icons.contains(id)) return nullptr;
    return std::make_shared<HeadlessTrayIcon>(shared_, std::string(id));
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
};

class HeadlessClipboard : public Clipboard {
 public:
  explicit HeadlessClipboard(std::shared_ptr<Screen::Shared> shared) : shared_(std::move(shared)) {}
  // With an error stored, the write fails and the previous clipboard text stays.
  Result<void> write_text(const std::string& text) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->clipboard_error) return fail(*shared_->clipboard_error);
    shared_->clipboard = text;
    return {};
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
};

}  // namespace

// Starts with one 1920 x 1080 monitor at scale 1, set as primary at index 0, and registers the
// window "main" with both a state and a window object.
Screen::Screen() : shared_(std::make_shared<Shared>()) {
  PhysicalRect whole{{0, 0}, {1920, 1080}};
  shared_->monitors.push_back(Monitor{"headless", whole, whole, 1.0});
  shared_->primary = 0;
  add_window("main");
}

// The index is stored as given; primary_monitor answers none for an index past the end of the
// list.
void Screen::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors = std::move(monitors);
  shared_->primary = primary_index;
}
// Passing nullopt clears the error, and the next query succeeds again.
void Screen::set_monitors_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors_error = std::move(text);
}
void Screen::set_primary_monitor_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->primary_error = std::move(text);
}

// Adding a label that already exists resets its state, message log included, and replaces its
// window object. An older object for that label still held elsewhere records into the new state,
// because it finds its state by label.
void Screen::add_window(const std::string& label) {
  std::lock_guard lock(shared_->mutex);
  shared_->windows[label] = WindowState{};
  shared_->natives[label] = std::make_shared<HeadlessNativeWindow>(shared_, label);
}
void Screen::remove_window(std::string_view label) {
  std::shared_ptr<appkit::NativeWindow> native;  // released after the lock
  // The lock is declared after `native`, so it is released before the removed window object is
  // freed.
  std::lock_guard lock(shared_->mutex);
  if (auto found = shared_->windows.find(label); found != shared_->windows.end()) shared_->windows.erase(found);
  if (auto found = shared_->natives.find(label); found != shared_->natives.end()) {
    native = std::move(found->second);
    shared_->natives.erase(found);
  }
}
// `change` runs under the mutex; returns false and skips `change` for an unknown label.
bool Screen::update_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return false;
  change(found->second);
  return true;
}
// Returns a copy, so later changes to the window do not show in it.
std::optional<WindowState> Screen::window(std::string_view label) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return std::nullopt;
  return found->second;
}

std::optional<TrayIconState> Screen::tray_icon(std::string_view id) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->icons.find(id);
  if (found == shared_->icons.end()) return std::nullopt;
  return found->second;
}
void Screen::set_tray_rect(std::optional<Rect> rect) {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_rect = std::move(rect);
}
void Screen::set_tray_rect_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_rect_error = std::move(text);
}
// A text makes the step fail from now on; nullopt removes the failure.
void Screen::set_tray_failure(TrayStep step, std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  if (text) {
    shared_->tray_failures[step] = std::move(*text);
  } else {
    shared_->tray_failures.erase(step);
  }
}

std::optional<std::string> Screen::clipboard_text() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clipboard;
}
void Screen::set_clipboard_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->clipboard_error = std::move(text);
}

// The handler is copied under the lock and run after it, so a handler may call back into the
// screen. A missing icon and an icon without this handler both give false.
bool Screen::click_tray(std::string_view icon_id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->icon_handlers.find(icon_id);
    if (found == shared_->icon_handlers.end()) return false;
    handler = found->second.on_icon_event;
  }
  if (!handler) return false;
  handler(event);
  return true;
}
// The item id is passed on as given, whether or not the icon's menu contains it.
bool Screen::choose_menu_item(std::string_view icon_id, const std::string& item_id) {
  std::function<void(const MenuEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->icon_handlers.find(icon_id);
    if (found == shared_->icon_handlers.end()) return false;
    handler = found->second.on_menu_event;
  }
  if (!handler) return false;
  handler(MenuEvent{item_id});
  return true;
}
bool Screen::resign_key(std::string_view label) {
  std::shared_ptr<appkit::NativeWindow> native;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->natives.find(label);
    if (found == shared_->natives.end()) return false;
    native = found->second;
    // Safe to dereference because every label in natives is also in windows. The key flag is
    // cleared here without a log line; only the window object's own calls add lines.
    shared_->windows.find(label)->second.key = false;
  }
  appkit::send_resign_key(*native);
  return true;
}
// Changes no state itself; the event goes to the window object after the lock is released.
bool Screen::mouse_event(std::string_view label, const appkit::MouseEvent& event) {
  std::shared_ptr<appkit::NativeWindow> native;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->natives.find(label);
    if (found == shared_->natives.end()) return false;
    native = found->second;
  }
  appkit::send_mouse_event(*native, event);
  return true;
}

// Each factory gives its facility the same shared state, so what a test sets on the screen shows
// up in that facility's answers.
std::unique_ptr<Windows> make_windows(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessWindows>(std::move(shared));
}
std::unique_ptr<Tray> make_tray(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessTray>(std::move(shared));
}
std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessClipboard>(std::move(shared));
}

}  // namespace tavlin_shell::ui::headless
