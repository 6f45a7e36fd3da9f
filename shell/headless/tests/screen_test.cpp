// The shell's desktop layer on the headless screen: the panel registry, the AppKit-shaped
// dispatch, image loading and what the screen reports.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/ui/headless.hpp"

using namespace tavlin_shell;
using namespace tavlin_shell::ui;
namespace fs = std::filesystem;

namespace {

// Field order matters: screen is created first so the backend can share it, and app is then built
// from that backend.
struct Built {
  std::shared_ptr<ui::headless::Screen> screen = std::make_shared<ui::headless::Screen>();
  std::unique_ptr<App> app;
  // Points HOME and every XDG directory at a per-process temporary path before the app is built.
  Built() {
    // Nothing here writes files; the home is moved away all the same.
    fs::path root = fs::temp_directory_path() / ("tavlin_ui_home_" + std::to_string(::getpid()));
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      ::setenv(name, (root / name).c_str(), 1);
    }
    // The facilities are taken from the backend before build moves the backend into the app; all
    // of them share the same screen.
    auto backend = std::make_unique<tavlin_shell::headless::HeadlessBackend>(tavlin_shell::headless::Observers{}, screen);
    Builder builder({"Tavlin", "2.2.1", "dev.tavlin.test"});
    builder.facility<Windows>(backend->make_windows())
        .facility<Tray>(backend->make_tray())
        .facility<Clipboard>(backend->make_clipboard())
        .facility<Panels>(std::make_unique<Panels>());
    auto made = builder.build(std::move(backend));
    EXPECT_TRUE(made) << made.error();
    app = std::move(made).value();
  }
};

// A panel whose every call does nothing or answers false or null. Only its label is read, which
// lets the registry be checked without a real panel.
class NamedPanel : public Panel {
 public:
  explicit NamedPanel(std::string label) : label_(std::move(label)) {}
  void show() override {}
  void hide() override {}
  std::shared_ptr<Window> to_window() override { return nullptr; }
  std::shared_ptr<appkit::NativeWindow> as_panel() const override { return nullptr; }
  const std::string& label() const override { return label_; }
  void set_event_handler(std::shared_ptr<appkit::WindowDelegate>) override {}
  bool is_visible() const override { return false; }
  bool is_floating_panel() const override { return false; }
  bool becomes_key_only_if_needed() const override { return false; }
  bool can_become_key_window() const override { return false; }
  bool can_become_main_window() const override { return false; }
  bool hides_on_deactivate() const override { return false; }
  void make_key_window() override {}
  void make_main_window() override {}
  void resign_key_window() override {}
  void make_key_and_order_front() override {}
  void order_front_regardless() override {}
  void show_and_make_key() override {}
  void set_level(std::int64_t) override {}
  void set_floating_panel(bool) override {}
  void set_becomes_key_only_if_needed(bool) override {}
  void set_hides_on_deactivate(bool) override {}
  void set_works_when_modal(bool) override {}
  void set_alpha_value(double) override {}
  void set_released_when_closed(bool) override {}
  void set_content_size(double, double) override {}
  void set_has_shadow(bool) override {}
  void set_opaque(bool) override {}
  void set_accepts_mouse_moved_events(bool) override {}
  void set_ignores_mouse_events(bool) override {}
  void set_movable_by_window_background(bool) override {}
  void set_collection_behavior(std::uint64_t) override {}
  std::shared_ptr<appkit::NativeView> content_view() override { return nullptr; }
  void resign_main_window() override {}
  void set_style_mask(std::uint64_t) override {}
  void make_first_responder(std::shared_ptr<appkit::NativeView>) override {}
  void set_corner_radius(double) override {}
  void set_transparent(bool) override {}

 private:
  std::string label_;
};

}  // namespace

// A failed convert leaves no panel behind. A successful one is kept under the window's label,
// returned by get and by the first remove, and gone after that.
TEST(PanelRegistry, KeepsPanelsByWindowLabelUntilRemoved) {
  Built built;
  auto& panels = built.app->facility<Panels>();
  EXPECT_EQ(panels.get("main").error(), "panel not found: main");

  // Relies on a freshly built screen already having a window labelled main.
  auto window = built.app->facility<Windows>().get("main");
  ASSERT_TRUE(window);
  auto failed = panels.convert(window, [](std::shared_ptr<Window>, std::string) -> tavlin_base::Result<std::shared_ptr<Panel>> {
    return tavlin_base::fail("Failed to retain panel");
  });
  EXPECT_EQ(failed.error(), "Failed to retain panel");
  EXPECT_FALSE(panels.get("main"));

  // The converter receives the window and its label, and the test checks that the two agree.
  auto made = panels.convert(window, [](std::shared_ptr<Window> w, std::string label) -> tavlin_base::Result<std::shared_ptr<Panel>> {
    EXPECT_EQ(w->label(), label);
    return std::shared_ptr<Panel>(std::make_shared<NamedPanel>(label));
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(*panels.get("main"), *made);
  EXPECT_EQ(panels.remove("main"), *made);
  EXPECT_FALSE(panels.remove("main"));
  EXPECT_FALSE(panels.get("main"));
}

namespace {

// Counts the mouse events sent to it; events is mutable because mouseEvent is a const member.
class CountingClass : public appkit::WindowClass {
 public:
  std::string_view name() const override { return "CountingClass"; }
  bool canBecomeKeyWindow(const appkit::NativeWindow&) const override { return true; }
  bool isFloatingPanel(const appkit::NativeWindow&) const override { return true; }
  void mouseEvent(appkit::NativeWindow&, const appkit::MouseEvent&) const override { ++events; }
  mutable int events = 0;
};

// Claims to answer only "mouseMoved:", so the test expects the resign-key notification never to
// reach it and resigned to stay at 0.
class MouseOnlyDelegate : public appkit::WindowDelegate {
 public:
  bool respondsToSelector(std::string_view selector) const override { return selector == "mouseMoved:"; }
  void windowDidResignKey(const appkit::Notification&) override { ++resigned; }
  void mouseEvent(const appkit::MouseEvent&) override {}
  int resigned = 0;
};

}  // namespace

// The same window object answers differently once a class is set: mouse events reach the class,
// and the window may become key.
TEST(PanelLayer, ClassAndDelegateDecideWhatAWindowObjectAnswers) {
  Built built;
  auto object = *built.app->facility<Windows>().get("main")->native_window();
  auto cls = std::make_shared<CountingClass>();
  auto delegate = std::make_shared<MouseOnlyDelegate>();
  object->setDelegate(delegate);

  // A plain window drops mouse events, cannot become key and sends no unanswered selector.
  built.screen->mouse_event("main", {appkit::MouseKind::Moved, 0, 0});
  built.screen->resign_key("main");
  EXPECT_FALSE(object->canBecomeKeyWindow());
  EXPECT_EQ(delegate->resigned, 0);

  object->setWindowClass(cls);
  built.screen->mouse_event("main", {appkit::MouseKind::Moved, 0, 0});
  EXPECT_EQ(cls->events, 1);
  EXPECT_TRUE(object->canBecomeKeyWindow());
  // Ordering the window front and making it key must show in the recorded state as its key flag.
  object->orderFrontRegardless();
  object->makeKeyWindow();
  EXPECT_TRUE(built.screen->window("main")->key);
  // Moving the window records both the new top-left point and a message naming the call with its
  // arguments.
  object->setFrameTopLeftPoint(811, 882);
  auto state = built.screen->window("main");
  EXPECT_EQ(state->frame_top_left, (LogicalPosition{811, 882}));
  EXPECT_EQ(state->messages.back(), "setFrameTopLeftPoint: (811, 882)");
  EXPECT_EQ(state->class_name, "CountingClass");
}

TEST(HeadlessWindows, ReportSizesMonitorsAndFailuresAsSet) {
  Built built;
  auto window = built.app->facility<Windows>().get("main");
  EXPECT_FALSE(built.app->facility<Windows>().get("other"));
  ASSERT_TRUE(window->set_size({400, 637.5}));
  // update_window changes the state directly, standing in for the platform changing the window's
  // scale.
  built.screen->update_window("main", [](ui::headless::WindowState& s) { s.scale_factor = 2; });
  // 400 × 2 gives 800 and 637.5 × 2 gives 1275, both exact, so rounding changes nothing here.
  EXPECT_EQ(*window->outer_size(), (PhysicalSize{800, 1275}));

  Monitor left{"left", {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1040}}, 1};
  Monitor right{"right", {{0, 0}, {3600, 1800}}, {{0, 25}, {3600, 1775}}, 2};
  // The second argument is an index into the list, so 1 makes right the primary monitor.
  built.screen->set_monitors({left, right}, 1);
  EXPECT_EQ(*window->available_monitors(), (std::vector<Monitor>{left, right}));
  EXPECT_EQ(*window->primary_monitor(), right);
  // With no primary index the answer is an empty optional, not an error.
  built.screen->set_monitors({left, right}, std::nullopt);
  EXPECT_FALSE(*window->primary_monitor());
  // A set error is returned ahead of any primary monitor.
  built.screen->set_primary_monitor_error("gone");
  EXPECT_EQ(window->primary_monitor().error(), "gone");

  // The handle obtained earlier outlives the window, and from here on its calls fail.
  built.screen->remove_window("main");
  EXPECT_EQ(window->outer_size().error(), "window main is closed");
  // Fails because the window is gone, before the event loop is ever involved.
  EXPECT_FALSE(window->run_on_main_thread([] {}));
}

// Writes small files into a per-process directory and checks read_png_header on them directly.
TEST(TrayImages, OnlyAReadablePngWithASizeLoads) {
  fs::path dir = fs::temp_directory_path() / ("tavlin_ui_png_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, std::string bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Given an explicit length of 24 so the embedded zero bytes stay in the string instead of ending
  // it.
  std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x2c\0\0\0\x16", 24);
  // The good file is the 24-byte header plus five more bytes; the test expects a width of 44 and a
  // height of 22.
  auto good = read_png_header(write("good.png", header + std::string("\x08\x06\0\0\0", 5)));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->width, 44u);
  EXPECT_EQ(good->height, 22u);

  std::string zero = header;
  // A copy that differs from the good header in one byte; the test expects it to fail to load.
  zero[19] = '\0';
  // Each case pairs a file with the start of its error text, and the file's path must follow that
  // prefix directly.
  const std::vector<std::pair<fs::path, std::string>> bad = {
      {dir / "missing.png", "failed to open image "},
      {write("text.png", "hello, this is not an image at all"), "failed to load image "},
      {write("short.png", header.substr(0, 20)), "failed to load image "},
      {write("zero.png", zero), "failed to load image "},
  };
  for (const auto& [file, prefix] : bad) {
    auto loaded = read_png_header(file);
    ASSERT_FALSE(loaded) << file;
    EXPECT_TRUE(loaded.error().starts_with(prefix + file.string())) << loaded.error();
  }
  // Removes the directory and every file written into it.
  fs::remove_all(dir);
}
